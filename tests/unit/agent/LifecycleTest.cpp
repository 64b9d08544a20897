#include "tests/unit/agent/AgentFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/DnsConfig.h"

namespace Veridane::Agent::Testing {
namespace {

// Waiting until Network has a value proves at least one cycle ran before the stop, so the empty
// request and tool lists show that an unlinked agent sends nothing, rather than that it had no
// time to.
TEST_F(AgentTest, AFirstStartWithoutConfigurationIsUnlinkedAndSendsNothing) {
    OneEthernet();
    auto agent = MakeAgent();
    agent->Start();
    EXPECT_TRUE(Eventually([&] { return agent->Network.Get().has_value(); })) << "the first cycle ran";
    agent->Stop();
    EXPECT_TRUE(Logged(" info  Agent 1.0.1 started: not linked\r\n"));
    EXPECT_TRUE(Paths().empty());
    EXPECT_TRUE(Os::Simulated::SimulatedSystemTools::Runs().empty()) << "no earlier installer, no schtasks";
}

TEST_F(AgentTest, TheStartLineNamesTheDeviceAndMonitoring) {
    Core::AgentConfig config = Linked();
    config.MonitoringEnabled = false;
    Core::ConfigStore::Save(config);
    // With true the agent runs as a dry run, which the expected start line reports as "(dry run)".
    auto agent = MakeAgent(true);
    agent->Start();
    agent->Stop();
    EXPECT_TRUE(Logged(" info  Agent 1.0.1 started (dry run): linked as Test PC, monitoring off\r\n"));
}

TEST_F(AgentTest, StopReturnsWhileARequestHangsAndLeavesDns) {
    // The heartbeat answer is held for 20 s, far beyond the 6 s allowed for Stop below, so a
    // passing test shows Stop does not wait for the request.
    StandIn::Get().Script(R"({"path": "/api/device/heartbeat", "answers": [{"delayMs": 20000}]})");
    OneEthernet(Resolver);
    Core::ConfigStore::Save(Linked());
    auto agent = MakeAgent();
    agent->Start();
    ASSERT_TRUE(Eventually([] { return !Paths().empty(); }));
    auto before = std::chrono::steady_clock::now();
    agent->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
    EXPECT_TRUE(Sim::SimulatedNetwork::DnsSettings().empty()) << "stopping never restores DNS";
    EXPECT_FALSE(Logged("Agent cycle failed")) << "a stop is no failure";
}

TEST_F(AgentTest, AnEarlierInstallersTasksAreRemovedOnceEvenWhenSchtasksFails) {
    // The loop runs twice, once with no failure (an empty Text) and once with schtasks failing.
    // Reset clears the first pass's recorded runs.
    for (const Core::Text& failure : {Core::Text(), Core::Text("Access is denied.")}) {
        Os::Simulated::SimulatedSystemTools::Reset();
        Os::Simulated::SimulatedSystemTools::Fail(failure);
        Os::Files::CreateDirectories(dataDir_.String());
        // These three files are taken as an earlier installer's leftovers; with none present (as
        // in the first test) schtasks is never run.
        for (const char* name : {"agent.ps1", "curl.headers", "agent.lock"}) WriteFile(dataDir_ / name, "x");
        auto agent = MakeAgent();
        agent->Start();
        agent->Stop();
        auto runs = Os::Simulated::SimulatedSystemTools::Runs();
        // Two runs in both passes: each old task is deleted exactly once, and a failed first
        // deletion does not stop the second.
        ASSERT_EQ(runs.size(), 2u) << "the second task is tried after the first failed";
        EXPECT_EQ(runs[0].Exe, "schtasks.exe");
        EXPECT_EQ(runs[0].Arguments, "/Delete /TN \"Veridane Network Agent\" /F");
        EXPECT_EQ(runs[1].Arguments, "/Delete /TN \"Veridane Network Connect\" /F");
        for (const char* name : {"agent.ps1", "curl.headers", "agent.lock"})
            EXPECT_FALSE(Os::Files::Exists(dataDir_ / name)) << name;
        EXPECT_TRUE(Logged(" info  Replaced the PowerShell installer's background tasks\r\n"));
        // Logged returns a bool, compared with has_value(): the warning must appear for both tasks
        // when schtasks fails and for neither when it succeeds.
        for (const char* task : {"Veridane Network Agent", "Veridane Network Connect"})
            EXPECT_EQ(Logged(std::string(" warn  Could not remove the old scheduled task ") + task +
                             ": Access is denied.\r\n"),
                      failure.has_value())
                << task;
    }
}

TEST_F(AgentTest, TheInstallersRequestOpensTheTrayOnce) {
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "OpenAppOnServiceStart", std::uint32_t{1});
    {
        // The inner scope ends the dry-run agent before the real one is made, so the value it left
        // untouched is still there for the second start.
        auto agent = MakeAgent(true);
        agent->Start();
        agent->Stop();
        EXPECT_TRUE(Os::Simulated::SimulatedRegistry::Get("SOFTWARE\\Veridane", "OpenAppOnServiceStart"))
            << "a dry run leaves the value alone";
        EXPECT_TRUE(Sim::SimulatedSessions::Launches().empty());
    }
    auto agent = MakeAgent();
    agent->Start();
    agent->Stop();
    EXPECT_FALSE(Os::Simulated::SimulatedRegistry::Get("SOFTWARE\\Veridane", "OpenAppOnServiceStart"));
    auto launches = Sim::SimulatedSessions::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0].CommandLine.find("--show"), std::string::npos) << launches[0].CommandLine;
}

TEST_F(AgentTest, ATrayThatCannotBeOpenedAfterInstallationIsAWarning) {
    Os::Simulated::SimulatedRegistry::Set("SOFTWARE\\Veridane", "OpenAppOnServiceStart", std::uint32_t{1});
    // With changes denied the value cannot be cleared; the test expects no launch then, only a
    // warning, and the start still completes.
    Os::Simulated::SimulatedRegistry::DenyChanges("SOFTWARE\\Veridane", true);
    auto agent = MakeAgent();
    agent->Start();
    agent->Stop();
    EXPECT_TRUE(Sim::SimulatedSessions::Launches().empty());
    EXPECT_TRUE(
        Logged(" warn  Could not open the app after installation: Access is denied to HKLM\\SOFTWARE\\Veridane\r\n"));
    EXPECT_TRUE(Logged(" info  Agent 1.0.1 started: not linked\r\n")) << "the start goes on";
}

TEST_F(AgentTest, AStartReadsTheExceptionRulesBackWhateverAnEarlierAgentFound) {
    StandIn::Get().SetState(R"({"policy": {"version": 3, "pollSeconds": 60,
        "domainExceptions": [{"domain": "school.example", "includeSubdomains": true}]}})");
    OneEthernet(Resolver);
    Core::ConfigStore::Save(Linked());
    {
        // The earlier agent is run cycle by cycle, not started, to leave exactly one exception
        // rule behind before the real start.
        auto earlier = MakeAgent();
        earlier->Config.Set(Linked());
        earlier->Cycle(stop_.get_token());
        earlier->Cycle(stop_.get_token());
    }
    ASSERT_EQ(Platform::DnsConfig::OurNrptRules().size(), 1u);
    // Reads of the policy key are counted from here on, so the count below covers only the new
    // agent's start.
    Os::Simulated::SimulatedRegistry::CountReads(Platform::DnsConfig::PolicyKey);
    auto agent = MakeAgent();
    agent->Start();
    // The network is shown once the cycle's placement is done.
    ASSERT_TRUE(Eventually([&] { return agent->Network.Get().has_value(); }));
    agent->Stop();
    EXPECT_GT(Os::Simulated::SimulatedRegistry::Reads(), 0u);
    EXPECT_EQ(Platform::DnsConfig::OurNrptRules().size(), 1u);
}

TEST_F(AgentTest, ACycleThatFailsIsLoggedStartsNoCheckAndTheLoopGoesOn) {
    Core::AgentConfig config = Linked();
    // An unusable base URL makes every cycle fail, so each cycle below adds one error line.
    config.BaseUrl = "not a url";
    Core::ConfigStore::Save(config);
    auto agent = MakeAgent();
    agent->Start();
    auto failures = [&] {
        std::string text = LogText();
        int count = 0;
        // Each search resumes one character past the last match, so the count is the number of
        // error lines in the whole log.
        for (auto at = text.find(" error Agent cycle failed: "); at != std::string::npos;
             at = text.find(" error Agent cycle failed: ", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(Eventually([&] { return failures() >= 1; }));
    ASSERT_EQ(failures(), 1);
    // The nudge asks for another cycle; an exact count of 2 shows one failed cycle per trigger,
    // not a retry loop.
    agent->Nudge("refresh");
    EXPECT_TRUE(Eventually([&] { return failures() >= 2; })) << "the loop goes on after a failed cycle";
    EXPECT_EQ(failures(), 2);
    // Linked, monitoring on and a check due: only the failure kept the check from starting.
    EXPECT_EQ(agent->NextVerify.Get(), Base::DateTimeOffset::MinValue());
    EXPECT_EQ(agent->Protection.Get(), "unknown");
    agent->Stop();
}

// A disconnect's report is delivered beside a cycle, and each saves what it changed: a save
// writes the configuration as it is at its turn. One save is held at its write (its file a pipe
// nobody reads yet), a second is asked for and waits for it, the configuration changes meanwhile,
// and once the first lets go the second writes the newer configuration. Each thread has one place
// to sleep in a save: the first opening the pipe, the second taking the save's turn.
TEST_F(AgentTest, ASaveThatWaitsForAnotherWritesTheConfigurationOfItsTurn) {
    auto agent = MakeAgent();
    Core::AgentConfig config = Linked();
    config.DeviceName = "first";
    agent->Config.Set(config);
    std::string temporary = Os::Files::Join(Core::ConfigStore::Directory(), "config.json.tmp");
    // A FIFO at the temporary file's path makes the first save block when it opens the file, until
    // something opens it for reading.
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0) << std::strerror(errno);

    std::atomic<pid_t> heldThread{0}, waitingThread{0};
    std::thread held([&] {
        // gettid is kept so Asleep can see when this thread is blocked in the save.
        heldThread = ::gettid();
        agent->Save();
    });
    bool heldAtWrite = WaitUntil([&] { return Asleep(heldThread); });
    std::thread waiting([&] {
        waitingThread = ::gettid();
        agent->Save();
    });
    // If the first save was never held, the second is not awaited; the 10 s bound limits how long
    // a save that does not wait can stall the test.
    bool waits = heldAtWrite && WaitUntil([&] { return Asleep(waitingThread); }, std::chrono::seconds(10));
    // The change is made while both saves are parked, so only the waiting save can have seen it.
    agent->Config.Update([](Core::AgentConfig& c) { c.DeviceName = "second"; });
    // Opening the pipe to read it releases the first save and captures what it wrote.
    std::string firstWrite = Os::Files::ReadAll(temporary);
    held.join();
    waiting.join();

    // The asserts come after both joins, because leaving a test with a joinable std::thread would
    // terminate the process.
    ASSERT_TRUE(heldAtWrite);
    ASSERT_TRUE(waits) << "the second save did not wait for the first";
    EXPECT_NE(firstWrite.find(R"("first")"), std::string::npos) << firstWrite;
    EXPECT_FALSE(Logged("Could not save config.json")) << LogText();
    // Only the first save moves the pipe in place; the second's file replaces it.
    ASSERT_TRUE(std::filesystem::is_regular_file(Os::Files::Join(Core::ConfigStore::Directory(), "config.json")))
        << "no later save replaced the first one's";
    EXPECT_EQ(Core::ConfigStore::Load().DeviceName, "second") << "the waiting save wrote the configuration it was asked with";
}

}  // namespace
}  // namespace Veridane::Agent::Testing
