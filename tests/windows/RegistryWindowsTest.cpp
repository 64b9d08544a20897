// Registry values as other programs may have stored them: kinds the program does not read,
// and strings without their terminators; a watch that sees another program's change; and what
// a deletion and a rewrite of the exception rules ask of the system, counted by the benchmarks'
// counter of the registry's requests (each one request of Wine's server, as its trace shows).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/windows/RegistryRequests.h"
#include "os/Guid.h"
#include "os/Registry.h"
#include "os/windows/Wide.h"
#include "platform/DnsConfig.h"
#include "tests/windows/ChildProcesses.h"

namespace {

using namespace Veridane::Os;
namespace DnsConfig = Veridane::Platform::DnsConfig;
namespace RegistryRequests = Veridane::Bench::RegistryRequests;

class RegistryWindowsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wideKey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        Registry::DeleteTree(root_);
    }

    void Raw(const wchar_t* name, DWORD kind, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, kind, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    const std::string root_ = "SOFTWARE\\VeridaneTests\\" + Guid::Random().ToString();
    const std::string path_ = root_ + "\\Raw";
    const std::wstring wideKey_ = std::wstring(path_.begin(), path_.end());
    HKEY key_ = nullptr;
};

TEST_F(RegistryWindowsTest, ExpandableTextReadsWithItsReferencesExpanded) {
    const wchar_t expandable[] = L"%SystemRoot%\\x";
    Raw(L"Expandable", REG_EXPAND_SZ, expandable, sizeof expandable);
    wchar_t root[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH), 0u);
    EXPECT_EQ(Registry::ReadString(path_, "Expandable"), Windows::Narrow(root) + "\\x");
}

TEST_F(RegistryWindowsTest, KindsThatAreNotAskedForReadAsMissing) {
    const wchar_t expandable[] = L"%SystemRoot%";
    const BYTE binary[] = {8, 0, 0, 0, 0, 0, 0, 0};
    const DWORD bigEndian = 0x08000000;
    Raw(L"Expandable", REG_EXPAND_SZ, expandable, sizeof expandable);
    Raw(L"Binary", REG_BINARY, binary, sizeof binary);
    Raw(L"BigEndian", REG_DWORD_BIG_ENDIAN, &bigEndian, sizeof bigEndian);
    Raw(L"ShortDword", REG_DWORD, binary, 2);
    Raw(L"ShortQword", REG_QWORD, binary, 4);
    EXPECT_EQ(Registry::ReadMultiString(path_, "Expandable"), std::nullopt);
    EXPECT_EQ(Registry::ReadQword(path_, "Binary"), std::nullopt);
    EXPECT_EQ(Registry::ReadDword(path_, "Binary"), std::nullopt);
    EXPECT_EQ(Registry::ReadDword(path_, "BigEndian"), std::nullopt);
    EXPECT_EQ(Registry::ReadDword(path_, "ShortDword"), std::nullopt);
    EXPECT_EQ(Registry::ReadQword(path_, "ShortQword"), std::nullopt);
}

TEST_F(RegistryWindowsTest, StringsWithoutTheirTerminatorsReadWhole) {
    const wchar_t text[] = {L'a', L'.', L'c', L'o', L'm'};
    const wchar_t list[] = {L'a', 0, L'b', L'c'};
    const wchar_t withEmbedded[] = {L'x', 0, L'y', 0};
    Raw(L"Text", REG_SZ, text, sizeof text);
    Raw(L"List", REG_MULTI_SZ, list, sizeof list);
    Raw(L"Embedded", REG_SZ, withEmbedded, sizeof withEmbedded);
    EXPECT_EQ(Registry::ReadString(path_, "Text"), "a.com");
    EXPECT_EQ(Registry::ReadMultiString(path_, "List"), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(Registry::ReadString(path_, "Embedded"), "x");
}

// Wine never ends a watch with the thread that set it up, as Windows does unless asked not to:
// that the watch is set up to outlive its thread cannot be shown here.
TEST_F(RegistryWindowsTest, AWatchSeesAChangeThatAnotherProgramMakesBelowTheKey) {
    RegistryWatch watch = RegistryWatch::Start(root_);
    ASSERT_TRUE(watch.Unchanged());
    auto run = Veridane::Testing::RunTool("reg add \"HKLM\\" + path_ + "\\Rule\" /v Name /d other /f");
    ASSERT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_FALSE(watch.Unchanged());
}

TEST_F(RegistryWindowsTest, AKeyWithNothingBelowItIsDeletedThroughItselfInOneRequest) {
    Registry::Write(root_ + "\\Rule", {{"Version", std::uint32_t{2}}});
    auto parent = RegistryKey::Open(root_);
    ASSERT_TRUE(parent);
    auto rule = parent->OpenSubkeyToDelete("Rule");
    ASSERT_TRUE(rule);
    ASSERT_TRUE(RegistryRequests::Start());
    rule->Delete();
    EXPECT_EQ(RegistryRequests::Count(), 1u) << "the deletion opened the key again";
    EXPECT_FALSE(Registry::KeyExists(root_ + "\\Rule"));
}

// Rules of one namespace each, "N.TAG.example" for N from 1.
std::vector<std::string> Namespaces(int count, const std::string& tag) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(std::to_string(i) + "." + tag + ".example");
    return names;
}

// The requests of a check that finds `count` rules of other namespaces and writes them anew.
std::uint64_t Rewrite(int count) {
    const std::vector<std::string> servers{"198.51.100.1"};
    EXPECT_TRUE(DnsConfig::SyncNrpt(Namespaces(count, "before"), servers));
    EXPECT_TRUE(RegistryRequests::Start());
    EXPECT_TRUE(DnsConfig::SyncNrpt(Namespaces(count, "after"), servers));
    std::uint64_t requests = RegistryRequests::Count();
    EXPECT_EQ(DnsConfig::OurNrptRules().size(), static_cast<std::size_t>(count));
    DnsConfig::RemoveNrpt();
    return requests;
}

// Per rule: listed, opened, its names and servers read, deleted through that key and let go of,
// then a new key created, its seven values written and let go of. Ten rules more cost ten times
// that, whatever a check costs besides.
TEST(DnsPolicyRequestsWindows, EachRuleOfARewriteCostsItsStepsAndNoMore) {
    DnsConfig::RemoveNrpt();
    constexpr std::uint64_t StepsOfARule = 1 + 1 + 2 + 1 + 1 + 1 + 7 + 1;
    std::uint64_t ten = Rewrite(10);
    std::uint64_t twenty = Rewrite(20);
    EXPECT_EQ(twenty - ten, 10 * StepsOfARule) << ten << " requests for 10 rules, " << twenty << " for 20";
}

}  // namespace
