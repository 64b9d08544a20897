#include "ui/IpcClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"
#include "tests/unit/ui/HeldAgent.h"

namespace Veridane::Ui {
namespace {

using namespace std::chrono_literals;
namespace SimulatedPipe = Platform::Simulated::SimulatedPipe;
namespace SimulatedService = Platform::Simulated::SimulatedService;

// What the callbacks received, in the order they ran.
class Callbacks {
public:
    struct Outcome {
        std::optional<Api::IpcResponse> Reply;
        bool Installed;
        std::thread::id Thread;
    };

    IpcClient::Callback Take() {
        return [this](std::optional<Api::IpcResponse> reply, bool installed) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back({std::move(reply), installed, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    std::vector<Outcome> WaitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

class IpcClientTest : public ::testing::Test {
protected:
    IpcClientTest() { Reset(); }
    ~IpcClientTest() override { Reset(); }
    static void Reset() {
        SimulatedPipe::Reset();
        SimulatedService::Reset();
    }
    static Api::IpcRequest Command(std::string command) {
        Api::IpcRequest request;
        request.Command = std::move(command);
        return request;
    }

    Testing::LogCapture log_;
    Callbacks callbacks_;
};

TEST_F(IpcClientTest, WithoutAnAgentTheCallbackSaysWhetherTheServiceExists) {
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

    IpcClient::Call(Command("status"), false, 5s, callbacks_.Take());
    auto accepted = callbacks_.WaitFor(2);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_TRUE(accepted[1].Reply);
    // Only the second request was ever written.
    EXPECT_EQ(server.Lines().size(), 1u);
}

TEST_F(IpcClientTest, CallReturnsBeforeTheAgentAnswers) {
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
        if (*Armed) throw 7;
    }
    void operator()(std::optional<Api::IpcResponse> reply, bool installed) const { Sink(std::move(reply), installed); }
};

TEST_F(IpcClientTest, ACallThatCannotBeHandedToAWorkerStillCallsBackOnce) {
    Testing::PipeTestServer server(Testing::EchoCommand);
    std::atomic<bool> armed{false};
    IpcClient::Callback callback(CopyRefusing(callbacks_.Take(), &armed));
    armed = true;
    CallWorkers workers(4, 20s);
    EXPECT_NO_THROW(IpcClient::CallOn(workers, Command("check"), false, 5s, std::move(callback)));
    // It ran here, before the call returned.
    auto outcomes = callbacks_.WaitFor(1, 0ms);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].Reply);
    EXPECT_EQ(outcomes[0].Reply->Message, "check");
    EXPECT_EQ(outcomes[0].Thread, std::this_thread::get_id());
    ASSERT_TRUE(workers.WaitQuiet(20s));
    EXPECT_EQ(callbacks_.Count(), 1u) << "and on no worker";
}

// Starts no worker, failing as std::thread does when the system has no thread to give, or no
// memory for the thread's record.
CallWorkers::StartThread Refusing(std::function<void()> fail) {
    return [fail = std::move(fail)](std::function<void()>) { fail(); };
}

TEST_F(IpcClientTest, WhenNoWorkerCanBeHadTheCallRunsHereAndCallsBackOnce) {
    SimulatedService::SetInstalled(true);
    Testing::PipeTestServer server(Testing::EchoCommand);
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
             {"no memory", [] { throw std::bad_alloc(); }},
         }) {
        SCOPED_TRACE(c.what);
        Callbacks callbacks;
        CallWorkers workers(4, 20s, Refusing(c.fail));
        IpcClient::CallOn(workers, Command("check"), false, 5s, callbacks.Take());
        auto outcomes = callbacks.WaitFor(1, 0ms);
        ASSERT_EQ(outcomes.size(), 1u) << "called back before the call returned";
        ASSERT_TRUE(outcomes[0].Reply);
        EXPECT_EQ(outcomes[0].Reply->Message, "check");
        EXPECT_TRUE(outcomes[0].Installed);
        EXPECT_EQ(outcomes[0].Thread, std::this_thread::get_id());
        ASSERT_TRUE(workers.WaitQuiet(20s));
        EXPECT_EQ(callbacks.Count(), 1u);
        EXPECT_EQ(workers.Now().Workers, 0u);
    }
    EXPECT_EQ(server.Lines().size(), 2u) << "each exchange made once";
}

TEST_F(IpcClientTest, ALongCommandHoldsUpNeitherTheStatusPollsNorOtherCommands) {
    Testing::HeldAgent agent("link.code");
    Callbacks linking;
    IpcClient::Call(Command("link.code"), false, 30s, linking.Take());
    ASSERT_TRUE(agent.WaitRead(R"({"command":"link.code"})"));
    // The window goes on seeing the status meanwhile, one poll after another, and the user's
    // other commands are answered.
    for (int poll = 1; poll <= 3; ++poll) {
        IpcClient::Call(Command("status"), false, 4s, callbacks_.Take());
        auto outcomes = callbacks_.WaitFor(poll);
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(poll)) << "a poll waited for the command";
        ASSERT_TRUE(outcomes.back().Reply);
        EXPECT_EQ(outcomes.back().Reply->Message, "status");
    }
    Callbacks checking;
    IpcClient::Call(Command("check"), false, 30s, checking.Take());
    auto checked = checking.WaitFor(1);
    ASSERT_EQ(checked.size(), 1u) << "a command waited for another";
    ASSERT_TRUE(checked[0].Reply);
    EXPECT_EQ(linking.Count(), 0u) << "the long command is still on its way";

    agent.Release();
    auto linked = linking.WaitFor(1);
    ASSERT_EQ(linked.size(), 1u);
    ASSERT_TRUE(linked[0].Reply);
    EXPECT_EQ(linked[0].Reply->Message, "link.code");
}

TEST_F(IpcClientTest, TheTimeLimitCountsFromTheCallItsWaitForAWorkerIncluded) {
    Testing::HeldAgent agent("link.code");
    CallWorkers one(1, 20s);
    Callbacks linking;
    IpcClient::CallOn(one, Command("link.code"), false, 30s, linking.Take());
    ASSERT_TRUE(agent.WaitRead(R"({"command":"link.code"})"));
    IpcClient::CallOn(one, Command("check"), false, 300ms, callbacks_.Take());
    auto limit = std::chrono::steady_clock::now() + 300ms;
    // The check waits in line behind the link until its own limit has passed.
    std::this_thread::sleep_until(limit);
    EXPECT_EQ(one.Now().InLine, 1u);
    agent.Release();
    auto outcomes = callbacks_.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].Reply) << "the check had no time left when its turn came";
    ASSERT_EQ(linking.WaitFor(1).size(), 1u);
    EXPECT_EQ(agent.Lines(), std::vector<std::string>{R"({"command":"link.code"})"}) << "the check was never written";
}

}  // namespace
}  // namespace Veridane::Ui
