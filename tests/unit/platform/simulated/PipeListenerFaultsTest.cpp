// The listener when the system's port fails it, as the simulated pipe can be told to: a packet
// that cannot be posted, a client that cannot be let go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Pipe.h"
#include "platform/simulated/SimulatedPipe.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/ListenerFixtures.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using namespace ListenerFixtures;
namespace SimulatedPipe = Simulated::SimulatedPipe;

class PipeListenerFaults : public ::testing::Test {
protected:
    PipeListenerFaults() { SimulatedPipe::Reset(); }
    ~PipeListenerFaults() override { SimulatedPipe::Reset(); }

    static void ServedStatus() {
        auto client = Client();
        ASSERT_TRUE(client);
        ASSERT_FALSE(Pipe::WriteLine(*client, "status", Base::Deadline::After(10s)));
        EXPECT_EQ(Pipe::ReadLine(*client, Base::Deadline::After(10s)).Text, "got status");
    }
};

// The longest line with a few bytes after it, in one write: more reads in a row finish at once than
// a listener thread gives one client in a turn. The turn is cut with a packet of its own; when that
// cannot be posted the exchange ends then and there, unanswered, and the end serves the next client.
TEST_F(PipeListenerFaults, ATurnCutWithNoPacketEndsThatExchangeAlone) {
    Serving serving(60s);
    ServedStatus();
    SimulatedPipe::FailPosts(1);
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(std::string(Pipe::LineLimit - 1, 'x') + "\n" + std::string(100, 'y'),
                              Base::Deadline::After(10s))
                    .Ok());
    auto [read, letGo] = ReadToEnd(*client, Base::Deadline::After(10s));
    EXPECT_EQ(read, "") << "the turn was cut, and its exchange ended";
    EXPECT_TRUE(letGo) << "the client is let go, not held to its limit";
    ServedStatus();
}

// A client that cannot be let go takes its end with it: the listener makes a new one, and holds no
// more ends than it keeps waiting.
TEST_F(PipeListenerFaults, AnEndThatCannotLetItsClientGoIsClosed) {
    Serving serving(60s);
    ServedStatus();
    constexpr std::size_t Failures = 20;
    SimulatedPipe::FailDisconnects(Failures);
    for (std::size_t i = 0; i < Failures + 4; ++i) ServedStatus();
    EXPECT_TRUE(Testing::Eventually([] { return SimulatedPipe::Instances() <= 8; }))
        << SimulatedPipe::Instances() << " ends";
}

}  // namespace
}  // namespace Veridane::Platform
