/*
 * Tests the lazy binding of system functions: a binding looks its function up by library and entry
 * point name, throws MissingBinding with a message naming whatever could not be found, and
 * otherwise forwards the call. A binding declared against a library that does not exist and one
 * for an entry point kernel32.dll lacks supply the failing cases; real system functions supply the
 * working ones, along with the per-thread error a binding stores and the zeroing of
 * out-parameters.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/Native.h"

namespace Veridane::Platform::Windows::Native {
// Bindings that exist only to exercise the mechanism.
VD_NATIVE_BY_NAME(L"vd-absent-library.dll", GetTickCount, NotKept);
}  // namespace Veridane::Platform::Windows::Native

namespace {

using namespace Veridane::Platform::Windows;

// kernel32.dll loads, but the entry point name is in no library, so only the lookup fails.
Native::ByName<decltype(::GetTickCount), Native::NotKept> absentEntry{L"kernel32.dll", "VdNoSuchEntryPoint"};

TEST(Native, MissingLibraryNamesItAndIsTriedAgain) {
    // A second attempt shows the failure is not cached: the library is looked for again and fails
    // the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(Native::GetTickCount.Available());
        try {
            Native::GetTickCount();
            ADD_FAILURE() << "a missing library must fail the call";
        } catch (const Native::MissingBinding& error) {
            EXPECT_STREQ(error.what(), "The library vd-absent-library.dll was not found.");
        }
    }
}

TEST(Native, MissingEntryPointNamesIt) {
    try {
        absentEntry();
        ADD_FAILURE() << "a missing entry point must fail the call";
    } catch (const Native::MissingBinding& error) {
        EXPECT_STREQ(error.what(), "The entry point VdNoSuchEntryPoint was not found in kernel32.dll.");
    }
}

TEST(Native, ByNameBindingCallsTheFunction) {
    ASSERT_TRUE(Native::WTSGetActiveConsoleSessionId.Available());
    EXPECT_EQ(Native::WTSGetActiveConsoleSessionId(), ::WTSGetActiveConsoleSessionId());
}

TEST(Native, KeptBindingStoresTheCallsOwnError) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    // A handle value that is not open, so CloseHandle fails with ERROR_INVALID_HANDLE, replacing
    // the ERROR_ACCESS_DENIED set just before.
    EXPECT_FALSE(Native::CloseHandle(reinterpret_cast<HANDLE>(0x7ffffff0)));
    EXPECT_EQ(Native::LastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A success that sets no error leaves 0, not the code of the call before.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Native::CloseHandle(event));
    EXPECT_EQ(Native::LastError(), 0u);
}

TEST(Native, LastErrorBelongsToItsThread) {
    EXPECT_FALSE(Native::CloseHandle(reinterpret_cast<HANDLE>(0x7ffffff0)));
    DWORD other = 1;
    // A fresh thread has made no binding call, so its stored error reads 0.
    std::thread([&] { other = Native::LastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(Native::LastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Native, OutParametersAreZeroedBeforeTheCall) {
    ULONG id = 0xdeadbeef;
    // An event is no pipe: the query fails and must leave the id zero.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(Native::GetNamedPipeServerProcessId(event, &id));
    EXPECT_EQ(id, 0u);
    ::CloseHandle(event);

    // Non-null, nonzero starting values, so outputs a failed conversion did not zero would stay
    // visible.
    PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(0x1234);
    ULONG size = 77;
    EXPECT_FALSE(Native::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"not a descriptor", SDDL_REVISION_1,
                                                                              &descriptor, &size));
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
