// The agent's pipe server over the real pipe under Wine, with a dry-run agent of this process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/IpcServer.h"
#include "agent/MonitorAgent.h"
#include "platform/Pipe.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/windows/ProcessCounts.h"

namespace Veridane::Agent {
namespace {

using namespace std::chrono_literals;

Api::IpcRequest Status() {
    Api::IpcRequest request;
    request.Command = "status";
    return request;
}

// Clients that connect and hold their ends (some never write, some write half a line, some never
// read their reply) add no thread to the process, and a real client is answered meanwhile.
TEST(IpcServerWindows, IdleClientsAddNoThreadAndARealClientIsAnswered) {
    Testing::LogCapture log;
    Testing::TempDir data;
    Testing::ScopedEnv dataDir("VD_DATA_DIR", data.String());
    MonitorAgent agent(true);
    agent.Start();
    auto first = Platform::Pipe::Call(Status(), false, 10s);
    ASSERT_TRUE(first && first->Ok);
    int before = Testing::RunningThreads();
    ASSERT_GT(before, 0);

    std::vector<std::unique_ptr<Platform::PipeClientEnd>> idle;
    Base::Deadline deadline = Base::Deadline::After(60s);
    for (int i = 0; i < 300; ++i) {
        Platform::PipeClientResult client = Platform::Pipe::Connect(deadline);
        ASSERT_TRUE(client.End) << i;
        if (i % 3 == 1) {
            ASSERT_TRUE(client.End->Write(std::string(R"({"command":"sta)"), deadline).Ok()) << i;
        } else if (i % 3 == 2) {
            ASSERT_FALSE(Platform::Pipe::WriteLine(*client.End, R"({"command":"status"})", deadline)) << i;
        }
        idle.push_back(std::move(client.End));
    }
    auto reply = Platform::Pipe::Call(Status(), false, 10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->Ok);
    EXPECT_TRUE(reply->Status);
    // The system's pool keeps the threads that served the requests among them for a few seconds;
    // then, a little room for threads the system may start on its own.
    int during = -1;
    EXPECT_TRUE(Testing::Eventually([&] { return (during = Testing::RunningThreads()) <= before + 2; }, 30s))
        << "threads before " << before << ", with 300 clients waiting " << during;

    agent.Stop();
}

}  // namespace
}  // namespace Veridane::Agent
