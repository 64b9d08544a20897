// The pipe client on its workers, in both builds: against the simulated pipe natively, and
// against a real pipe under Wine, where its workers are the threads the tray has.
#include "ui/IpcClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/unit/platform/PipeTestServer.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/ui/HeldAgent.h"
#include "tests/unit/ui/ReplyCallbacks.h"
#include "ui/CallWorkers.h"

namespace Veridane::Ui {
namespace {

using namespace std::chrono_literals;
using Callbacks = Testing::ReplyCallbacks;
using Testing::IpcCommand;

// Starts no worker, failing as std::thread does when the system has no thread to give, or no
// memory for the thread's record.
CallWorkers::StartThread Refusing(std::function<void()> fail) {
    // The returned starter ignores the work it is given and runs fail, so it never starts a
    // thread.
    return [fail = std::move(fail)](std::function<void()>) { fail(); };
}

TEST(IpcClientWorkers, WhenNoWorkerCanBeHadTheCallRunsHereAndCallsBackOnce) {
    Testing::PipeTestServer server(Testing::EchoCommand);
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no thread",
              [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
             {"no memory", [] { throw std::bad_alloc(); }},
         }) {
        SCOPED_TRACE(c.what);
        Callbacks callbacks;
        // Every start is refused, so the call must run on the calling thread. The 0 ms wait below
        // shows the callback ran before CallOn returned.
        CallWorkers workers(4, 20s, Refusing(c.fail));
        IpcClient::CallOn(workers, IpcCommand("check"), false, 5s, callbacks.Take());
        auto outcomes = callbacks.WaitFor(1, 0ms);
        ASSERT_EQ(outcomes.size(), 1u) << "called back before the call returned";
        ASSERT_TRUE(outcomes[0].Reply);
        EXPECT_EQ(outcomes[0].Reply->Message, "check");
        EXPECT_TRUE(outcomes[0].Installed);
        EXPECT_EQ(outcomes[0].Thread, std::this_thread::get_id());
        // After the workers settle, the count must still be one, so the callback did not run a
        // second time.
        ASSERT_TRUE(workers.WaitQuiet(20s));
        EXPECT_EQ(callbacks.Count(), 1u);
        EXPECT_EQ(workers.Now().Workers, 0u);
    }
    // There are two cases and one request line each, so the fallback did not send anything twice.
    EXPECT_EQ(server.Lines().size(), 2u) << "each exchange made once";
}

TEST(IpcClientWorkers, ALongCommandHoldsUpNeitherTheStatusPollsNorOtherCommands) {
    Testing::HeldAgent agent("link.code");
    Callbacks linking;
    Callbacks polls;
    IpcClient::Call(IpcCommand("link.code"), false, 30s, linking.Take());
    // Waits until the held request has reached the agent, so the later calls are made while it is
    // blocked there.
    ASSERT_TRUE(agent.WaitRead(R"({"command":"link.code"})"));
    // The window goes on seeing the status meanwhile, one poll after another, and the user's
    // other commands are answered.
    for (int poll = 1; poll <= 3; ++poll) {
        IpcClient::Call(IpcCommand("status"), false, 4s, polls.Take());
        // Each round expects one more outcome than the last, because polls collects the callback
        // of every poll.
        auto outcomes = polls.WaitFor(poll);
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(poll)) << "a poll waited for the command";
        ASSERT_TRUE(outcomes.back().Reply);
        EXPECT_EQ(outcomes.back().Reply->Message, "status");
    }
    Callbacks checking;
    IpcClient::Call(IpcCommand("check"), false, 30s, checking.Take());
    auto checked = checking.WaitFor(1);
    ASSERT_EQ(checked.size(), 1u) << "a command waited for another";
    ASSERT_TRUE(checked[0].Reply);
    EXPECT_EQ(linking.Count(), 0u) << "the long command is still on its way";

    // Only after the release does the held link answer, so it was in flight through all the polls
    // and the check.
    agent.Release();
    auto linked = linking.WaitFor(1);
    ASSERT_EQ(linked.size(), 1u);
    ASSERT_TRUE(linked[0].Reply);
    EXPECT_EQ(linked[0].Reply->Message, "link.code");
}

TEST(IpcClientWorkers, EveryCommandWorkerHeldLeavesTheStatusPollsTheirOwn) {
    Testing::HeldAgent agent("link.code");
    Callbacks linking;
    constexpr int commandWorkers = 4;
    // The test takes four as the number of command workers. Once all four are blocked at the
    // agent, a status poll must still be answered.
    for (int i = 0; i < commandWorkers; ++i) IpcClient::Call(IpcCommand("link.code"), false, 30s, linking.Take());
    // Waits until every held command has been read, so each one occupies a worker before the poll
    // is sent.
    ASSERT_TRUE(Testing::Eventually([&] { return agent.Lines().size() == commandWorkers; }))
        << agent.Lines().size() << " of the commands reached the agent";
    Callbacks polls;
    IpcClient::Call(IpcCommand("status"), false, 4s, polls.Take());
    auto outcomes = polls.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u) << "the poll waited behind the commands";
    ASSERT_TRUE(outcomes[0].Reply) << "the poll had no reply";
    EXPECT_EQ(outcomes[0].Reply->Message, "status");
    EXPECT_EQ(linking.Count(), 0u) << "every command is still held";

    agent.Release();
    EXPECT_EQ(linking.WaitFor(commandWorkers).size(), static_cast<std::size_t>(commandWorkers));
}

TEST(IpcClientWorkers, TheTimeLimitCountsFromTheCallItsWaitForAWorkerIncluded) {
    Testing::HeldAgent agent("link.code");
    // With a single worker, the check has to queue behind the held link.
    CallWorkers one(1, 20s);
    Callbacks linking;
    Callbacks checking;
    IpcClient::CallOn(one, IpcCommand("link.code"), false, 30s, linking.Take());
    ASSERT_TRUE(agent.WaitRead(R"({"command":"link.code"})"));
    IpcClient::CallOn(one, IpcCommand("check"), false, 300ms, checking.Take());
    // The check's 300 ms limit is counted from about here, when it was queued.
    auto limit = std::chrono::steady_clock::now() + 300ms;
    // The check waits in line behind the link until its own limit has passed.
    std::this_thread::sleep_until(limit);
    // The check is still waiting for a worker at its deadline; InLine counts such calls.
    EXPECT_EQ(one.Now().InLine, 1u);
    agent.Release();
    auto outcomes = checking.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].Reply) << "the check had no time left when its turn came";
    ASSERT_EQ(linking.WaitFor(1).size(), 1u);
    EXPECT_EQ(agent.Lines(), std::vector<std::string>{R"({"command":"link.code"})"}) << "the check was never written";
}

}  // namespace
}  // namespace Veridane::Ui
