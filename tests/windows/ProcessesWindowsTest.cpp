/*
 * Exercises the process and session helpers against real processes: this test program started
 * again in one of its disabled roles, cmd.exe with chosen exit codes, and copies of the program
 * under another name. Each test starts its children, asks about them through Processes and
 * Process, and compares the answers with what the system's own calls report for the same handle.
 * It then waits for the children or ends them. The disabled roles run only when a child's filter
 * names them, so an ordinary run skips them.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/UnicodeText.h"
#include "os/windows/Wide.h"
#include "platform/Processes.h"
#include "platform/Sessions.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/windows/ChildProcesses.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::Child;
using Testing::ChildCommandLine;
using Testing::Eventually;

// Joins the two halves of the process's creation FILETIME into one 64-bit count, the form that
// ProcessStart and CreationTime are compared with; if the call fails, the zeroed time gives 0.
std::uint64_t CreationOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// An empty string when the image path is unknown.
std::string Program() { return Processes::CurrentImagePath().value_or(""); }

// Ids are multiples of four and this one is far above what Wine hands out.
constexpr std::uint32_t NoSuchProcess = 0x7FFFFFF0;

// Child roles of this program, run only when a test starts it with their name.
TEST(ProcessChild, DISABLED_Sleep) { std::this_thread::sleep_for(60s); }

// The path is everything after the 12 characters of "--vd-report=", so it must be the last
// argument. The three lines are the command line, the working folder and the thread's desktop
// name, checked in that order by the console-session test.
TEST(SessionChild, DISABLED_Report) {
    // Writes where it runs and how it was started to the file named by --vd-report=.
    std::wstring line = ::GetCommandLineW();
    std::size_t at = line.find(L"--vd-report=");
    ASSERT_NE(at, std::wstring::npos);
    std::filesystem::path report(line.substr(at + 12));
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    wchar_t desktop[256] = L"";
    ::GetUserObjectInformationW(::GetThreadDesktop(::GetCurrentThreadId()), UOI_NAME, desktop, sizeof(desktop), nullptr);
    std::ofstream(report, std::ios::binary) << Os::Windows::Narrow(line) << "\n"
                                             << Os::Windows::Narrow(folder) << "\n"
                                             << Os::Windows::Narrow(desktop) << "\n";
}

// FileName carries the extension while ListedName does not, and ListedName is compared lowercased
// so its case does not matter. StartTime pairs "running" with the same creation ticks the system
// reports.
TEST(ProcessesWindows, ThisProcess) {
    std::uint32_t self = ::GetCurrentProcessId();
    EXPECT_EQ(Processes::CurrentId(), self);
    std::optional<std::string> path = Processes::ImagePath(self);
    ASSERT_TRUE(path);
    EXPECT_EQ(path, Processes::CurrentImagePath());
    EXPECT_EQ(Processes::FileName(self), "windows_tests.exe");
    EXPECT_THAT(Base::UnicodeText::ToLowerInvariant(*Processes::ListedName(self)), "windows_tests");
    EXPECT_EQ(Processes::StartTime(self), (ProcessStart{true, CreationOf(::GetCurrentProcess())}));
}

// An id with no process gives empty results throughout, and StartTime gives the default
// ProcessStart.
TEST(ProcessesWindows, AProcessThatDoesNotExist) {
    EXPECT_FALSE(Processes::ImagePath(NoSuchProcess));
    EXPECT_FALSE(Processes::FileName(NoSuchProcess));
    EXPECT_FALSE(Processes::ListedName(NoSuchProcess));
    EXPECT_EQ(Processes::StartTime(NoSuchProcess), ProcessStart{});
    EXPECT_FALSE(Processes::Open(NoSuchProcess));
    EXPECT_FALSE(Processes::Follow(NoSuchProcess));
}

// Held only to follow it: the handle can wait and ask but not end the process.
TEST(ProcessesWindows, AFollowedChildRunsUntilItEndsAndCannotBeEndedThroughIt) {
    Child child = Testing::Start(ChildCommandLine(Program(), "ProcessChild.DISABLED_Sleep"));
    ASSERT_TRUE(child);
    std::optional<Process> process = Processes::Follow(child.Id());
    ASSERT_TRUE(process);
    EXPECT_EQ(Base::UnicodeText::ToLowerInvariant(process->Name()), "windows_tests");
    EXPECT_EQ(process->CreationTime(), CreationOf(child.Handle()));
    EXPECT_TRUE(process->Running());
    // Terminate gives back nothing when it ends the process, as the next test expects at its
    // Terminate call. A value here is therefore the reason the followed handle was refused, and
    // the child keeps running.
    EXPECT_TRUE(process->Terminate()) << "no right to end it";
    EXPECT_FALSE(process->Wait(Base::Deadline::After(50ms)));
    EXPECT_TRUE(process->Running());
    // The child is ended through the test's own full handle with code 3, which the followed handle
    // then reads back.
    ASSERT_TRUE(::TerminateProcess(child.Handle(), 3));
    EXPECT_TRUE(process->Wait(Base::Deadline::After(10s)));
    EXPECT_FALSE(process->Running());
    EXPECT_EQ(process->ExitCode(), 3u);
    EXPECT_FALSE(Processes::Follow(child.Id())) << "an ended process is not followed";
}

TEST(ProcessesWindows, AChildIsFoundWaitedForAndEnded) {
    Child child = Testing::Start(ChildCommandLine(Program(), "ProcessChild.DISABLED_Sleep"));
    ASSERT_TRUE(child);
    EXPECT_EQ(Processes::StartTime(child.Id()), (ProcessStart{true, CreationOf(child.Handle())}));

    std::vector<std::uint32_t> found;
    // The name is given in capitals: the search matches regardless of case and must find both this
    // process and the child.
    for (const Process& p : Processes::FindByName("WINDOWS_TESTS")) found.push_back(p.Id());
    EXPECT_THAT(found, ::testing::IsSupersetOf({static_cast<std::uint32_t>(::GetCurrentProcessId()),
                                                static_cast<std::uint32_t>(child.Id())}));

    // Open, unlike Follow, gives a handle that can end the process; its Terminate leaves exit code
    // 1.
    std::optional<Process> process = Processes::Open(child.Id());
    ASSERT_TRUE(process);
    EXPECT_EQ(Base::UnicodeText::ToLowerInvariant(process->Name()), "windows_tests");
    EXPECT_EQ(process->CreationTime(), CreationOf(child.Handle()));
    EXPECT_FALSE(process->Wait(Base::Deadline::After(50ms)));
    EXPECT_FALSE(process->ExitCode());
    EXPECT_TRUE(process->Running());
    EXPECT_EQ(process->Terminate(), std::nullopt);
    EXPECT_TRUE(process->Wait(Base::Deadline::After(10s)));
    EXPECT_FALSE(process->Running());
    EXPECT_EQ(process->ExitCode(), 1u);
    // Once the child has exited, StartTime reads it as not running and Open refuses it.
    EXPECT_EQ(Processes::StartTime(child.Id()), ProcessStart{}) << "an exited process is not running";
    EXPECT_FALSE(Processes::Open(child.Id()));
}

// 259 is STILL_ACTIVE, the code the system reports for a live process, so a process that exited
// with it still reads as running, with its creation time.
TEST(ProcessesWindows, AProcessThatExitedWithCode259ReadsAsRunning) {
    Child child = Testing::Start("cmd.exe /c exit 259");
    ASSERT_TRUE(child);
    ASSERT_EQ(child.Wait(30s), 259u);
    // Our handle keeps the process object, so it can still be asked about.
    EXPECT_EQ(Processes::StartTime(child.Id()), (ProcessStart{true, CreationOf(child.Handle())}));
}

TEST(ProcessesWindows, WaitEndsWhenItsTokenFires) {
    Child child = Testing::Start(ChildCommandLine(Program(), "ProcessChild.DISABLED_Sleep"));
    ASSERT_TRUE(child);
    std::optional<Process> process = Processes::Open(child.Id());
    ASSERT_TRUE(process);
    // The limit stands far beyond the stop and far below the child's 60 s: a wait that ignored
    // the token would end only at the limit.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // The stopper fires after 100 ms, and Wait gives false because the child itself did not end.
    EXPECT_FALSE(process->Wait(Base::Deadline(stop.get_token(), 30s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the token, not the limit, ended the wait";
    stopper.join();
}

TEST(ProcessesWindows, ASystemProgramStartsInTheSystemDirectory) {
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    // Exit code 3 tells that cmd started in the system directory, 4 that it did not.
    std::string line = "/c if /i \"%CD%\"==\"" + Os::Windows::Narrow(std::wstring_view(system, length)) +
                       "\" (exit 3) else (exit 4)";
    // The image path must be the system directory's own cmd.exe.
    Process process = Processes::StartSystemProgram("cmd.exe", line);
    EXPECT_EQ(Base::UnicodeText::ToLowerInvariant(process.Name()), "cmd");
    EXPECT_EQ(Processes::ImagePath(process.Id()).value_or(""),
              Os::Windows::Narrow(std::wstring_view(system, length)) + "\\cmd.exe");
    ASSERT_TRUE(process.Wait(Base::Deadline::After(30s)));
    EXPECT_EQ(process.ExitCode(), 3u);
}

TEST(ProcessesWindows, AMissingSystemProgramGivesTheSystemsReason) {
    // A program missing from the system directory throws std::runtime_error carrying the system's
    // message for ERROR_FILE_NOT_FOUND; returning normally counts as a failure.
    try {
        (void)Processes::StartSystemProgram("no-such-tool.exe", "");
        ADD_FAILURE() << "it started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), Os::Windows::ErrorText(ERROR_FILE_NOT_FOUND));
    }
}

TEST(SessionsWindows, TheTrayIsStartedAsTheConsoleUserInTheProgramsFolder) {
    Testing::LogCapture log;
    Testing::TempDir dir;
    std::string report = dir / "report.txt";
    // The roles are disabled tests, so the child needs --gtest_also_run_disabled_tests as well as
    // the filter, and the report path goes last for the child's parsing.
    std::string arguments = "--gtest_also_run_disabled_tests --gtest_filter=SessionChild.DISABLED_Report --vd-report=" + report;
    ASSERT_TRUE(Sessions::LaunchInConsoleSession(arguments, false));
    // The child writes its three lines at once; wait until all are there.
    ASSERT_TRUE(Eventually([&] {
        std::string text = Testing::ReadFile(report);
        return std::count(text.begin(), text.end(), '\n') >= 3;
    }));
    std::vector<std::string> lines;
    std::istringstream text(Testing::ReadFile(report));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    // The child's command line is this program, quoted, followed by the arguments unchanged. It
    // runs in the program's folder on the desktop named Default, and nothing was logged.
    EXPECT_EQ(lines[0], "\"" + Program() + "\" " + arguments);
    EXPECT_TRUE(Base::UnicodeText::EqualsIgnoreCase(lines[1], Testing::ProgramFolder())) << lines[1];
    EXPECT_TRUE(Base::UnicodeText::EqualsIgnoreCase(lines[2], "Default")) << lines[2];
    EXPECT_TRUE(log.Lines().empty());
}

// Two copies named Veridane.exe run the sleeping role, and the search must see both before
// CloseTrayApps. Afterwards each has exited with code 1 and none is left under that name.
TEST(SessionsWindows, CloseTrayAppsEndsEveryOtherProcessOfTheProgram) {
    Testing::LogCapture log;
    // Copies of this test program under the product's name stand for tray apps.
    Testing::TempDir dir;
    std::string tray = dir / "Veridane.exe";
    ASSERT_TRUE(::CopyFileW(Os::Windows::Wide(Program()).c_str(), Os::Windows::Wide(tray).c_str(), FALSE));
    Child first = Testing::Start(ChildCommandLine(tray, "ProcessChild.DISABLED_Sleep"));
    Child second = Testing::Start(ChildCommandLine(tray, "ProcessChild.DISABLED_Sleep"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(Eventually([] { return Processes::FindByName("Veridane").size() == 2; }));

    Sessions::CloseTrayApps();
    EXPECT_EQ(first.Wait(30s), 1u);
    EXPECT_EQ(second.Wait(30s), 1u);
    EXPECT_TRUE(Processes::FindByName("Veridane").empty());
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace Veridane::Platform
