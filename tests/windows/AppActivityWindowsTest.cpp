// The agent takes app sessions only from its own executable: the real process table under
// Wine, with this test program standing for the agent and its copies for other programs.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/AppActivity.h"
#include "base/UnicodeText.h"
#include "os/Files.h"
#include "os/windows/Wide.h"
#include "platform/Processes.h"
#include "tests/support/TestSupport.h"
#include "tests/windows/ChildProcesses.h"

namespace Veridane::Agent {
namespace {

using Platform::Processes::CurrentImagePath;
using Testing::Child;
using Testing::ChildCommandLine;

std::string Program() { return CurrentImagePath().value_or(""); }

Child Sleeper(const std::string& image) {
    return Testing::Start(ChildCommandLine(image, "ProcessChild.DISABLED_Sleep"));
}

TEST(AppActivityWindows, ThisProgramAndItsOtherProcessesAreTheApp) {
    EXPECT_TRUE(AppActivity::FromThisApp(::GetCurrentProcessId()));
    Child child = Sleeper(Program());
    ASSERT_TRUE(child);
    EXPECT_TRUE(AppActivity::FromThisApp(child.Id()));
}

TEST(AppActivityWindows, ATrayStartedByAnotherSpellingOfThePathIsTheApp) {
    std::string program = Program();
    std::string folder = program.substr(0, program.find_last_of('\\'));
    std::string file = program.substr(folder.size() + 1);
    std::string folderName = folder.substr(folder.find_last_of('\\') + 1);
    // The folder in capitals, then "." and a step out and back in by the folder's own name.
    std::string spelled = Base::UnicodeText::ToUpperInvariant(folder) + "\\.\\..\\" + folderName + "\\" +
                          Base::UnicodeText::ToUpperInvariant(file);
    Child child = Sleeper(spelled);
    ASSERT_TRUE(child) << spelled;
    // Wine hands back the image path in the file system's own spelling, so the letter-case rule
    // itself is shown by the native tests; here the whole path from start to check.
    EXPECT_TRUE(AppActivity::FromThisApp(child.Id())) << spelled;
}

TEST(AppActivityWindows, FullPathsFollowWindowsRules) {
    struct Case {
        const char* path;
        const char* full;
    };
    for (auto [path, full] : std::initializer_list<Case>{
             {"C:\\Program Files\\Veridane\\Veridane.exe", "C:\\Program Files\\Veridane\\Veridane.exe"},
             {"C:\\Program Files\\Veridane\\bin\\..\\.\\Veridane.exe", "C:\\Program Files\\Veridane\\Veridane.exe"},
             {"C:/Program Files/Veridane/Veridane.exe", "C:\\Program Files\\Veridane\\Veridane.exe"},
             {"c:\\PROGRAM FILES\\veridane\\VERIDANE.EXE", "c:\\PROGRAM FILES\\veridane\\VERIDANE.EXE"},
         })
        EXPECT_EQ(Os::Files::FullPath(path), full) << path;
    EXPECT_FALSE(Os::Files::FullPath(""));
    std::optional<std::string> relative = Os::Files::FullPath("Veridane.exe");
    ASSERT_TRUE(relative);
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::string here = Os::Windows::Narrow(folder);
    EXPECT_EQ(*relative, here + (here.back() == '\\' ? "" : "\\") + "Veridane.exe");
}

TEST(AppActivityWindows, ACopyOfTheProgramElsewhereOrAnotherProgramIsNot) {
    Testing::TempDir dir;
    std::string copy = dir / "windows_tests.exe";
    ASSERT_TRUE(::CopyFileW(Os::Windows::Wide(Program()).c_str(), Os::Windows::Wide(copy).c_str(), FALSE));
    Child elsewhere = Sleeper(copy);
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(Platform::Processes::ImagePath(elsewhere.Id()));
    EXPECT_FALSE(AppActivity::FromThisApp(elsewhere.Id())) << "same file name, other folder";

    Child other = Testing::Start("cmd.exe /c ping -n 30 127.0.0.1");
    ASSERT_TRUE(other);
    EXPECT_FALSE(AppActivity::FromThisApp(other.Id()));
}

TEST(AppActivityWindows, NoProcessIsNotTheApp) {
    EXPECT_FALSE(AppActivity::FromThisApp(0));
    EXPECT_FALSE(AppActivity::FromThisApp(0x7FFFFFF0));
}

}  // namespace
}  // namespace Veridane::Agent
