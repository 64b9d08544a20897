/*
 * Tests the pipe client against a simulated pipe, a simulated service manager and a test server
 * whose reply function each test supplies. Each call reports through a callback taken from
 * ReplyCallbacks, which records the reply, the installed flag and the thread it ran on. The tests
 * read these back through WaitFor and Count. The fixture resets the simulated pipe and service
 * before and after every test, so settings made by one test never reach the next. The tests cover
 * the installed lookup, the owner check, returning before the reply, overlapping calls on shared
 * workers, throwing callbacks and callbacks that refuse to be copied.
 */
#include "ui/IpcClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"
#include "tests/unit/ui/ReplyCallbacks.h"

namespace Veridane::Ui {
namespace {

using namespace std::chrono_literals;
namespace SimulatedPipe = Platform::Simulated::SimulatedPipe;
namespace SimulatedService = Platform::Simulated::SimulatedService;

using Callbacks = Testing::ReplyCallbacks;

class IpcClientTest : public ::testing::Test {
protected:
    // Reset runs in both the constructor and the destructor because the simulated pipe and service
    // are shared state: each test starts from the defaults and leaves them behind.
    IpcClientTest() { Reset(); }
    ~IpcClientTest() override { Reset(); }
    static void Reset() {
        SimulatedPipe::Reset();
        SimulatedService::Reset();
    }
    static Api::IpcRequest Command(std::string command) { return Testing::IpcCommand(std::move(command)); }

    Testing::LogCapture log_;
    Callbacks callbacks_;
};

TEST_F(IpcClientTest, WithoutAnAgentTheCallbackSaysWhetherTheServiceExists) {
    // No server is listening here, so there is never a reply, and Installed can only come from the
    // service manager's answer set on the line below.
    for (bool installed : {true, false}) {
        SimulatedService::SetInstalled(installed);
        Callbacks callbacks;
        IpcClient::Call(Command("status"), false, 200ms, callbacks.Take());
        auto outcomes = callbacks.WaitFor(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].Reply);
        EXPECT_EQ(outcomes[0].Installed, installed);
    }
}

TEST_F(IpcClientTest, AReplyCountsAsInstalledWithoutAskingTheServiceManager) {
    // The manager would say "not installed"; a reply means the agent is there all the same.
    SimulatedService::SetInstalled(false);
    Testing::PipeTestServer server(Testing::EchoCommand);
    IpcClient::Call(Command("check"), false, 5s, callbacks_.Take());
    auto outcomes = callbacks_.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].Reply);
    EXPECT_EQ(outcomes[0].Reply->Message, "check");
    EXPECT_TRUE(outcomes[0].Installed);
    EXPECT_NE(outcomes[0].Thread, std::this_thread::get_id()) << "the callback runs on a worker";
    EXPECT_EQ(server.Lines(), std::vector<std::string>{R"({"command":"check"})"});
}

TEST_F(IpcClientTest, AServerThatIsNotTheServiceIsRefusedUnlessTheTrayTrustsAnyAgent) {
    SimulatedService::SetInstalled(true);
    // The service is stopped with process id 0, while the pipe reports its server as process 5000.
    // The owner check therefore fails whenever the second argument of Call asks for it.
    SimulatedService::SetStatus(Platform::ServiceValues::Stopped, 0);
    SimulatedPipe::SetServerProcessId(5000);
    Testing::PipeTestServer server(Testing::EchoCommand);

    IpcClient::Call(Command("status"), true, 5s, callbacks_.Take());
    auto refused = callbacks_.WaitFor(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].Reply);
    EXPECT_TRUE(refused[0].Installed);
    EXPECT_EQ(log_.Lines(),
              std::vector<std::string>{"warn  The status pipe is not owned by the Veridane service; ignoring it."});

    // With the second argument false, the owner check is skipped and the same echo server answers.
    IpcClient::Call(Command("status"), false, 5s, callbacks_.Take());
    auto accepted = callbacks_.WaitFor(2);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_TRUE(accepted[1].Reply);
    // Only the second request was ever written.
    EXPECT_EQ(server.Lines().size(), 1u);
}

TEST_F(IpcClientTest, CallReturnsBeforeTheAgentAnswers) {
    // The test thread holds gate, so the server's reply function blocks on its lock until
    // held.unlock(). Count can only read 0 if Call returned without waiting for the reply.
    std::mutex gate;
    std::unique_lock held(gate);
    Testing::PipeTestServer server([&](const std::string& line) {
        std::lock_guard wait(gate);
        return Testing::EchoCommand(line);
    });
    IpcClient::Call(Command("status"), false, 10s, callbacks_.Take());
    // The agent is still holding its reply; the caller has its control back already.
    EXPECT_EQ(callbacks_.Count(), 0u);
    held.unlock();
    EXPECT_EQ(callbacks_.WaitFor(1).size(), 1u);
}

TEST_F(IpcClientTest, EveryOneOfManyOverlappingCallsGetsExactlyOneCallback) {
    SimulatedService::SetInstalled(true);
    Testing::PipeTestServer server([](const std::string& line) -> std::optional<std::string> {
        // Every third request is dropped without a reply, every third answered with garbage.
        static std::atomic<int> n{0};
        int i = n++;
        if (i % 3 == 1) return std::nullopt;
        if (i % 3 == 2) return std::string("{not json");
        return Testing::EchoCommand(line);
    });
    CallWorkers workers(4, 20s);
    constexpr int calls = 30;
    // Of the 30 calls, indices 0, 3, …, 27 are echoed, giving 10 replies (calls / 3). The 10
    // dropped and the 10 garbage answers must still each produce exactly one callback, without a
    // Reply.
    for (int i = 0; i < calls; ++i) IpcClient::CallOn(workers, Command("status"), false, 5s, callbacks_.Take());
    auto outcomes = callbacks_.WaitFor(calls);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(calls));
    int replies = 0;
    for (const auto& outcome : outcomes) {
        replies += outcome.Reply ? 1 : 0;
        EXPECT_TRUE(outcome.Installed);
        EXPECT_NE(outcome.Thread, std::this_thread::get_id());
    }
    EXPECT_EQ(replies, calls / 3);
    // None comes late: once every call is done and let go of, the count is final.
    ASSERT_TRUE(workers.WaitQuiet(20s));
    EXPECT_EQ(callbacks_.Count(), static_cast<std::size_t>(calls));
}

TEST_F(IpcClientTest, ACallbackThatThrowsIsLoggedAndDoesNotEndTheProcess) {
    Testing::PipeTestServer server(Testing::EchoCommand);
    Callbacks after;
    // The callback records its outcome through after before throwing, so the test knows it ran.
    // The exception's type and message must then appear in the one error line.
    IpcClient::Call(Command("status"), false, 5s, [&](std::optional<Api::IpcResponse>, bool) {
        after.Take()(std::nullopt, false);
        throw std::runtime_error("window gone");
    });
    ASSERT_EQ(after.WaitFor(1).size(), 1u);
    ASSERT_TRUE(Testing::Eventually([&] { return !log_.Lines().empty(); }));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"error Handing over a pipe reply failed: runtime_error: window gone"});
}

// A callback that cannot be copied once armed, with something that is not a std::exception:
// the call cannot hand a copy to a thread of its own.
struct CopyRefusing {
    IpcClient::Callback Sink;
    const std::atomic<bool>* Armed;

    CopyRefusing(IpcClient::Callback sink, const std::atomic<bool>* armed) : Sink(std::move(sink)), Armed(armed) {}
    CopyRefusing(const CopyRefusing& other) : Sink(other.Sink), Armed(other.Armed) {
        // Once armed, any copy throws an int rather than a std::exception, so a copy made for a
        // worker fails in a way a std::exception handler would not catch.
        if (*Armed) throw 7;
    }
    void operator()(std::optional<Api::IpcResponse> reply, bool installed) const { Sink(std::move(reply), installed); }
};

TEST_F(IpcClientTest, ACallThatCannotBeHandedToAWorkerStillCallsBackOnce) {
    Testing::PipeTestServer server(Testing::EchoCommand);
    std::atomic<bool> armed{false};
    // The wrapper is built while still unarmed, so this copy into the Callback succeeds.
    IpcClient::Callback callback(CopyRefusing(callbacks_.Take(), &armed));
    armed = true;
    CallWorkers workers(4, 20s);
    // The copy for a worker is refused, so CallOn has to complete the call on the calling thread.
    // WaitFor with 0ms and the thread id check below confirm this.
    EXPECT_NO_THROW(IpcClient::CallOn(workers, Command("check"), false, 5s, std::move(callback)));
    // It ran here, before the call returned.
    auto outcomes = callbacks_.WaitFor(1, 0ms);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].Reply);
    EXPECT_EQ(outcomes[0].Reply->Message, "check");
    EXPECT_EQ(outcomes[0].Thread, std::this_thread::get_id());
    // Once the workers are quiet, the count staying at 1 shows no worker delivered a second
    // callback.
    ASSERT_TRUE(workers.WaitQuiet(20s));
    EXPECT_EQ(callbacks_.Count(), 1u) << "and on no worker";
}

}  // namespace
}  // namespace Veridane::Ui
