/*
 * Tests Processes against the SimulatedProcesses table, which each test resets before and after so
 * that entries do not carry over. An entry holds an id, a listed name, an optional path and a
 * creation time. Tests add and end entries and then check the name, the start time, opening,
 * following, waiting and finding by name. Waits can end through the table on another thread,
 * through a deadline or through a stop token.
 */
#include "platform/Processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/simulated/SimulatedProcesses.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
namespace Table = Simulated::SimulatedProcesses;

class ProcessesTest : public ::testing::Test {
protected:
    ProcessesTest() { Table::Reset(); }
    ~ProcessesTest() override { Table::Reset(); }
};

TEST_F(ProcessesTest, FileNameFromThePathOrTheListedName) {
    Table::Add({1, "Chrome", "/opt/Google/Chrome.EXE", 1});
    // A protected process: its path cannot be queried, its listed name can.
    Table::Add({2, "MsMpEng", std::nullopt, 2});
    // An empty listed name with no path, so no file name can be formed.
    Table::Add({3, "", std::nullopt, 3});
    Table::Add({4, "Ünïcode", "/opt/ÀPP/Ünïcode.exe", 4});
    struct Case {
        std::uint32_t id;
        std::optional<std::string> name;
    };
    // The expected values show that a path's file name is lowercased ("Chrome.EXE" becomes
    // "chrome.exe"), and that without a path the listed name is lowercased with ".exe" added.
    // Non-ASCII letters are lowercased too, and an unknown id gives none.
    for (const auto& [id, name] : std::initializer_list<Case>{{1, "chrome.exe"},
                                                              {2, "msmpeng.exe"},
                                                              {3, std::nullopt},
                                                              {4, "ünïcode.exe"},
                                                              {99, std::nullopt}}) {
        EXPECT_EQ(Processes::FileName(id), name) << id;
    }
}

TEST_F(ProcessesTest, StartTimeOnlyForARunningProcessThatCanBeQueried) {
    Table::Add({1, "a", "/a", 111});
    Table::Add({2, "b", "/b", 222});
    Table::Exit(2, 0);
    Table::Add({3, "c", "/c", 333});
    Table::Exit(3, 259);
    Table::Entry hidden{4, "d", "/d", 444};
    hidden.Openable = false;
    Table::Add(hidden);
    struct Case {
        std::uint32_t id;
        ProcessStart start;
    };
    // Id 2 has ended, so it has no start time. Id 3 ended with 259 and still gives its start time.
    // Id 4 cannot be opened and id 99 does not exist, so both give empty results.
    for (const auto& [id, start] : std::initializer_list<Case>{
             {1, {true, 111}}, {2, {}}, {3, {true, 333}}, {4, {}}, {99, {}}}) {
        EXPECT_EQ(Processes::StartTime(id), start) << id;
    }
}

TEST_F(ProcessesTest, OpenedProcessIsWaitedForAndEnded) {
    Table::Add({7, "msiexec", "/w/msiexec.exe", 700});
    std::optional<Process> process = Processes::Open(7);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Name(), "msiexec");
    EXPECT_EQ(process->CreationTime(), 700u);
    // While the entry runs, a 20 ms wait gives false and there is no exit code yet.
    EXPECT_FALSE(process->Wait(Base::Deadline::After(20ms)));
    EXPECT_FALSE(process->ExitCode());
    EXPECT_TRUE(process->Running());
    // Ends the process from another thread so that the 10-second Wait below has to wake on the
    // exit itself.
    std::thread ender([] {
        std::this_thread::sleep_for(20ms);
        Table::Exit(7, 1603);
    });
    EXPECT_TRUE(process->Wait(Base::Deadline::After(10s)));
    ender.join();
    EXPECT_EQ(process->ExitCode(), 1603u);
    EXPECT_FALSE(process->Running());
    EXPECT_FALSE(Processes::Open(7)) << "an exited process is not opened";
    EXPECT_FALSE(Processes::Open(99));
}

// Held only to follow it: it runs until it ends, or until the table gives its id to another
// process, and ending it through this hold is refused.
TEST_F(ProcessesTest, AFollowedProcessRunsUntilItEndsAndCannotBeEnded) {
    struct Case {
        const char* name;
        bool idGivenAgain;
    };
    // The table is reset on each pass so that id 7 starts fresh in both cases.
    for (auto [name, idGivenAgain] : std::initializer_list<Case>{{"it ends", false}, {"its id goes to another", true}}) {
        Table::Reset();
        Table::Add({7, "Veridane", "/v/Veridane.exe", 700});
        std::optional<Process> process = Processes::Follow(7);
        ASSERT_TRUE(process) << name;
        EXPECT_EQ(process->Name(), "Veridane") << name;
        EXPECT_TRUE(process->Running()) << name;
        // Terminate through a followed hold returns this message, and the checks that follow show
        // the process kept running and the table recorded no termination.
        EXPECT_EQ(process->Terminate(), "Access is denied.") << name;
        EXPECT_TRUE(process->Running()) << name;
        EXPECT_TRUE(Table::Terminated().empty()) << name;
        Table::Exit(7, 0);
        if (idGivenAgain) {
            Table::Remove(7);
            Table::Add({7, "other", "/o/other.exe", 900});
        }
        // False in both cases, even when id 7 now belongs to a new running entry.
        EXPECT_FALSE(process->Running()) << name;
        // Following id 7 again works only when the id has been given to another running process.
        EXPECT_EQ(Processes::Follow(7).has_value(), idGivenAgain) << name;
    }
    EXPECT_FALSE(Processes::Follow(99));
}

TEST_F(ProcessesTest, WaitEndsWhenItsTokenFires) {
    Table::Add({7, "msiexec", "/w/msiexec.exe", 700});
    std::optional<Process> process = Processes::Open(7);
    ASSERT_TRUE(process);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // The deadline has only a stop token and the process never exits, so Wait returns false only
    // because the stopper fires after 20 ms.
    EXPECT_FALSE(process->Wait(Base::Deadline(stop.get_token())));
    stopper.join();
}

TEST_F(ProcessesTest, FindByNameIgnoresCaseAndSkipsEndedProcesses) {
    Table::Add({1, "Veridane", "/v", 1});
    Table::Add({2, "VERIDANE", "/v", 2});
    Table::Add({3, "Veridane2", "/v", 3});
    Table::Add({4, "veridane", "/v", 4});
    Table::Exit(4, 0);
    std::vector<std::uint32_t> ids;
    for (const Process& p : Processes::FindByName("veridane")) ids.push_back(p.Id());
    // The match is on the whole name and ignores case, so "Veridane2" is left out. The ended id 4
    // is skipped, and ids come back in table order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace Veridane::Platform
