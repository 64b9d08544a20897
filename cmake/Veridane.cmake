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
  target_compile_options(${name} PRIVATE ${VD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vd_gtest)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
