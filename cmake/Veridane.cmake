# Build settings shared by every target of the project.

set(VD_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives inside std::string at -O3 (its bug 105329).
  list(APPEND VD_WARNINGS -Wno-restrict)
endif()
if(WIN32)
  # GetProcAddress results are cast to the bound function's type on purpose.
  list(APPEND VD_WARNINGS -Wno-cast-function-type)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # libstdc++ 12's own semaphore loses wake-ups without a futex, and std::stop_callback waits
  # on one when a stop races its end: such waits hung now and then. POSIX semaphores do not.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  # Nothing of MinGW's runtime ships beside the executables.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Sources of a folder, so that each folder owns its own list.
macro(vd_sources var)
  file(GLOB ${var} CONFIGURE_DEPENDS ${ARGN})
endmacro()

# A library of the project: its sources, its public include root is the repository.
function(vd_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VD_WARNINGS})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# A GoogleTest suite; in the Windows build it runs under Wine through the crosscompiling emulator.
function(vd_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A suite's own code is built to be built quickly: the code it tests keeps the build's
  # optimisation, and the test framework's headers are read once per suite.
  target_compile_options(${name} PRIVATE ${VD_WARNINGS} -O0)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vd_gtest)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# The stand-in service (tests/stand-in/) runs on the system's interpreter: it is also started
# from inside Wine, where no shell set-up applies.
find_program(VD_STANDIN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VD_STANDIN_PYTHON3 python3 REQUIRED)

# Gives the target the stand-in's launcher (tests/support/StandIn.cpp) and the folder of the
# test certificates it is to use.
function(vd_use_standin target certs)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/StandIn.cpp)
  target_compile_definitions(${target} PRIVATE
    VD_PYTHON3="${VD_STANDIN_PYTHON3}"
    VD_STANDIN_DIR="${PROJECT_SOURCE_DIR}/tests/stand-in"
    VD_TEST_CERTS="${certs}"
    VD_TEST_RUN_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# A GoogleTest suite that talks to the stand-in. A setup test makes its certificates first;
# natively OpenSSL trusts them through SSL_CERT_FILE, under Wine the runner adds the CA to the
# prefix (VD_WINE_TRUST_CA).
function(vd_standin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  vd_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} TIMEOUT ${ARG_TIMEOUT})
  set(certs ${CMAKE_BINARY_DIR}/${name}-certs)
  vd_use_standin(${name} ${certs})
  add_test(NAME ${name}_certs COMMAND ${PROJECT_SOURCE_DIR}/tests/stand-in/make-certs.sh ${certs})
  set_tests_properties(${name}_certs PROPERTIES FIXTURES_SETUP ${name}_certs)
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED ${name}_certs
    ENVIRONMENT "SSL_CERT_FILE=${certs}/ca.pem;VD_WINE_TRUST_CA=${certs}/ca.pem")
endfunction()

# The cases of a stand-in suite that need the system resolver to answer (test suites named
# OwnDns*) run once more in a network namespace whose resolver is the test's own DnsResponder
# (tests/support/own-dns.sh); in the suite's ordinary run they skip. The run skips as a whole,
# with 77, where this user can make no network namespace.
function(vd_own_dns_test name)
  set(certs ${CMAKE_BINARY_DIR}/${name}-certs)
  add_test(NAME ${name}_own_dns
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/own-dns.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>
            --gtest_color=no --gtest_filter=OwnDns*)
  set_tests_properties(${name}_own_dns PROPERTIES
    FIXTURES_REQUIRED ${name}_certs TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "SSL_CERT_FILE=${certs}/ca.pem;VD_WINE_TRUST_CA=${certs}/ca.pem")
endfunction()

# The LocalTime cases of a suite pin what fixed instants read as in a few zones: the suite runs
# once per zone with TZ set (the native build follows it, and Wine maps it to a Windows zone),
# and those cases skip under any other zone.
function(vd_zone_runs name)
  foreach(zone UTC Asia/Kolkata Europe/Berlin America/New_York)
    string(REGEX REPLACE "^.*/" "" place ${zone})
    string(TOLOWER ${place} place)
    add_test(NAME ${name}_zone_${place} COMMAND ${name} --gtest_color=no --gtest_filter=LocalTime.*)
    set_tests_properties(${name}_zone_${place} PROPERTIES ENVIRONMENT "TZ=${zone}" TIMEOUT 120)
  endforeach()
endfunction()
