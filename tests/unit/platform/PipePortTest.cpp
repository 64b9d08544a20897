// The listener's port as the system gives it: the real one under Wine, the simulated one
// natively, which must behave alike where the listener's decisions depend on it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/Pipe.h"
#include "platform/PipePort.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Kind = PipeOutcome::Kind;

class PipePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = PipePort::Open();
        PipeStatus error;
        end_ = port_->Create(true, this, error);
        ASSERT_TRUE(end_) << (error ? error->what() : "");
        client_ = std::move(Pipe::Connect(Base::Deadline::After(10s)).End);
        ASSERT_TRUE(client_);
    }

    // The outcome of an operation started on the end, waiting for its packet when it has one.
    PipeOutcome Finish(PipeSlot slot, PipeStarted started) {
        if (started) return *started;
        PortPacket packet = port_->Wait(10s);
        EXPECT_EQ(packet.Key, this);
        EXPECT_EQ(packet.Slot, slot);
        return packet.Outcome;
    }

    // What the client reads until the server's end is gone, or nothing comes for a while.
    std::string ReadAll() {
        std::string all;
        char buffer[4096];
        for (;;) {
            PipeIo read = client_->Read(buffer, Base::Deadline::After(500ms));
            if (!read.Ok() || read.Bytes == 0) return all;
            all.append(buffer, read.Bytes);
        }
    }

    std::unique_ptr<PipePort> port_;
    std::unique_ptr<PortEnd> end_;
    std::unique_ptr<PipeClientEnd> client_;
};

TEST_F(PipePortTest, AClientThatWroteAndLetGoBeforeTheConnectIsNotServed) {
    ASSERT_TRUE(client_->Write(std::string("status\n"), Base::Deadline::After(10s)).Ok());
    client_.reset();
    EXPECT_NE(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
}

TEST_F(PipePortTest, LettingTheClientGoThrowsAwayWhatItHasNotRead) {
    ASSERT_EQ(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
    const std::string reply = "reply\n";
    ASSERT_EQ(Finish(PipeSlot::Write, end_->Write(reply)).Result, Kind::Done);
    ASSERT_TRUE(end_->Disconnect());
    EXPECT_EQ(ReadAll(), "");
}

TEST_F(PipePortTest, ClosingTheEndLeavesWhatWasWrittenReadable) {
    ASSERT_EQ(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
    const std::string reply = "reply\n";
    ASSERT_EQ(Finish(PipeSlot::Write, end_->Write(reply)).Result, Kind::Done);
    end_.reset();
    EXPECT_EQ(ReadAll(), reply);
}

TEST_F(PipePortTest, ACancelledWriteIsNotDeliveredWhole) {
    ASSERT_EQ(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
    // Far more than the client's buffer takes, so the write waits for the client.
    const std::string reply(1 << 20, 'r');
    PipeStarted started = end_->Write(reply);
    ASSERT_FALSE(started) << "a write larger than the buffer waits for the client";
    end_->Cancel(PipeSlot::Write);
    PipeOutcome cancelled = Finish(PipeSlot::Write, started);
    EXPECT_NE(cancelled.Result, Kind::Done);
    EXPECT_LT(cancelled.Bytes, reply.size());
    end_.reset();
    EXPECT_LT(ReadAll().size(), reply.size());
}

TEST_F(PipePortTest, WaitingCountsTheBytesNoReadHasTaken) {
    ASSERT_EQ(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
    EXPECT_EQ(end_->Waiting(), 0u);
    ASSERT_TRUE(client_->Write(std::string(1'000, 'x'), Base::Deadline::After(10s)).Ok());
    EXPECT_EQ(end_->Waiting(), 1'000u);
    char buffer[600];
    EXPECT_EQ(Finish(PipeSlot::Read, end_->Read(buffer)).Bytes, sizeof buffer);
    EXPECT_EQ(end_->Waiting(), 400u);
}

TEST_F(PipePortTest, FinishedTellsOfAReadWhosePacketIsStillToCome) {
    ASSERT_EQ(Finish(PipeSlot::Read, end_->Connect()).Result, Kind::Done);
    char buffer[64];
    PipeStarted started = end_->Read(buffer);
    ASSERT_FALSE(started) << "nothing to read yet";
    EXPECT_FALSE(end_->Finished(PipeSlot::Read));
    ASSERT_TRUE(client_->Write(std::string("abc"), Base::Deadline::After(10s)).Ok());
    EXPECT_TRUE(Testing::Eventually([&] { return end_->Finished(PipeSlot::Read); }));
    EXPECT_EQ(Finish(PipeSlot::Read, started).Bytes, 3u);
}

}  // namespace
}  // namespace Veridane::Platform
