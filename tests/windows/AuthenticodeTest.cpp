// Code signatures under Wine, which reports unsigned and tampered files as Windows does and
// accepts any signature that matches its file (so a self-signed one reads as valid).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Authenticode.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane::Platform;
using Veridane::Core::CodeSignature;

std::string BesideTests(const std::string& name) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, length)).parent_path() / name).string();
}

TEST(Authenticode, AnUnsignedExecutableIsNotSigned) {
    EXPECT_EQ(Authenticode::Check(BesideTests("ToolStandIn.exe")),
              (CodeSignature{false, false, std::nullopt, static_cast<std::int32_t>(0x800B0100)}));
}

TEST(Authenticode, ASignedExecutableIsValidWithItsSignersReversedName) {
    EXPECT_EQ(Authenticode::Check(BesideTests("SignedStandIn.exe")),
              (CodeSignature{true, true, "CN=Veridane Test Signer, O=Veridane Test, L=Portland, S=Oregon, C=US", 0}));
}

TEST(Authenticode, ASignedFileChangedAfterSigningIsSignedButNotValid) {
    Veridane::Testing::TempDir dir;
    const std::string tampered = dir / "Tampered.exe";
    std::string bytes = Veridane::Testing::ReadFile(BesideTests("SignedStandIn.exe"));
    // A letter of the DOS stub's message: inside the hashed image, harmless to the program.
    size_t message = bytes.find("This program");
    ASSERT_NE(message, std::string::npos);
    bytes[message] = 't';
    Veridane::Testing::WriteFile(tampered, bytes);
    EXPECT_EQ(Authenticode::Check(tampered), (CodeSignature{true, false, std::nullopt, static_cast<std::int32_t>(0x80096010)}));
}

TEST(Authenticode, AFileThatCannotBeReadIsSignedButNotValid) {
    CodeSignature signature = Authenticode::Check(BesideTests("vd-no-such-file.exe"));
    EXPECT_TRUE(signature.Signed);
    EXPECT_FALSE(signature.Valid);
    EXPECT_EQ(signature.Subject, std::nullopt);
    EXPECT_NE(signature.Status, 0);
}

}  // namespace
