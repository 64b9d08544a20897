// The simulated pipe told to keep back the listener's news of a client's letting go: the request
// has not ended while the end itself finds the client gone, the news comes once released, and a
// stop never waits on what is held.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/Pipe.h"
#include "platform/PipeListener.h"
#include "platform/simulated/SimulatedPipe.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/ListenerFixtures.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using namespace ListenerFixtures;
namespace SimulatedPipe = Simulated::SimulatedPipe;

class HeldLettingGo : public ::testing::Test {
protected:
    HeldLettingGo() { SimulatedPipe::Reset(); }
    ~HeldLettingGo() override { SimulatedPipe::Reset(); }

    // Sends a line, takes its request from `next`, then lets go while the news of it is held.
    template <class Next>
    static std::unique_ptr<PipeRequest> LeftUnheard(Next next) {
        auto client = Client();
        if (!client || Pipe::WriteLine(*client, "wait", Base::Deadline::After(10s))) return nullptr;
        std::unique_ptr<PipeRequest> request = next();
        if (!request) return nullptr;
        SimulatedPipe::HoldNoticesOfLettingGo(true);
        client.reset();
        return request;
    }
};

TEST_F(HeldLettingGo, TheRequestEndsOnlyOnceTheNewsIsReleased) {
    Holding holding(60s);
    auto request = LeftUnheard([&] { return holding.Next(); });
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->ClientGone()) << "the end itself finds the client gone";
    // Time for news that was not held to reach the listener's thread.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(request->Ended()) << "the listener has not heard";

    SimulatedPipe::HoldNoticesOfLettingGo(false);
    EXPECT_TRUE(Testing::Eventually([&] { return request->Ended(); })) << "the held news came";
}

// The listener's stop, with the request still held, cancels what is under way and waits for every
// end's last packet: the held one of the client that let go among them.
TEST_F(HeldLettingGo, AStopWithTheNewsStillHeldEnds) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<PipeRequest> taken;
    std::stop_source stop;
    auto listener = Pipe::Listen({4, 60s, 5s}, stop.get_token(),
                                 {[&](std::unique_ptr<PipeRequest> request) {
                                      std::lock_guard lock(mutex);
                                      taken = std::move(request);
                                      changed.notify_all();
                                  },
                                  [](const PipeError&) {}});
    auto request = LeftUnheard([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return taken != nullptr; });
        return std::move(taken);
    });
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->ClientGone());
    ASSERT_FALSE(request->Ended());
    std::promise<void> stopped;
    std::thread stopping([&] {
        listener->Stop();
        stopped.set_value();
    });
    bool ended = stopped.get_future().wait_for(30s) == std::future_status::ready;
    // A stop that waits on the news is let go, so that the test fails rather than hangs.
    SimulatedPipe::HoldNoticesOfLettingGo(false);
    stopping.join();
    EXPECT_TRUE(ended) << "the stop waited on the held news";
    EXPECT_TRUE(request->Ended());
    EXPECT_EQ(SimulatedPipe::Instances(), 0u) << "every end was closed";
    request.reset();
    listener.reset();
}

}  // namespace
}  // namespace Veridane::Platform
