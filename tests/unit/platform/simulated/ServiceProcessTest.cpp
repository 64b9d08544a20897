#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/Pipe.h"
#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedPipe.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedService.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
namespace Service = Simulated::SimulatedService;
namespace Table = Simulated::SimulatedProcesses;
using Testing::PipeTestServer;

const std::string NotOwned = "warn  The status pipe is not owned by the Veridane service; ignoring it.";

// The tray's verified calls as the service starts, stops and restarts: which pipe servers are
// believed, which requests are written, and how often the service control manager is asked.
class ServiceProcessTest : public ::testing::Test {
protected:
    ServiceProcessTest() { ResetAll(); }
    ~ServiceProcessTest() override { ResetAll(); }

    static void ResetAll() {
        Simulated::SimulatedPipe::Reset();
        Service::Reset();
        Table::Reset();
    }

    // A new process: each gets a creation time no earlier one had, as a process that gets an id
    // again on Windows is one started later.
    static void Starts(std::uint32_t pid, const std::string& name, bool openable = true) {
        static std::uint64_t started = 0;
        Table::Entry entry{pid, name, "C:\\Program Files\\" + name + ".exe", ++started};
        entry.Openable = openable;
        Table::Add(entry);
    }
    static void ServiceStartsAs(std::uint32_t pid, bool openable = true) {
        Starts(pid, "Veridane", openable);
        Service::SetInstalled(true);
        Service::SetStatus(ServiceValues::Running, pid);
    }
    static void ServiceStops(std::uint32_t pid) {
        Service::SetStatus(ServiceValues::Stopped, 0);
        Table::Exit(pid, 0);
    }

    // A verified call to the pipe, served by process `serverPid`; true when it was answered.
    static bool Asks(std::uint32_t serverPid, const std::string& command, bool verify = true) {
        Simulated::SimulatedPipe::SetServerProcessId(serverPid);
        Api::IpcRequest request;
        request.Command = command;
        std::optional<Api::IpcResponse> reply = Pipe::Call(request, verify, 5s);
        return reply && reply->Message == command;
    }

    static std::vector<std::string> Written(std::initializer_list<const char*> commands) {
        std::vector<std::string> lines;
        for (const char* command : commands) lines.push_back("{\"command\":\"" + std::string(command) + "\"}");
        return lines;
    }
};

TEST_F(ServiceProcessTest, TheServicesProcessIsVerifiedOnceWhileItRuns) {
    Testing::LogCapture log;
    PipeTestServer server(Testing::EchoCommand);
    ServiceStartsAs(500);
    // An unverified call (a tray started with --dev-agent) asks the manager nothing.
    EXPECT_TRUE(Asks(600, "dev", false));
    EXPECT_EQ(Service::ProcessIdQueries(), 0);
    for (const char* command : {"s1", "s2", "s3", "s4", "s5"}) EXPECT_TRUE(Asks(500, command)) << command;
    EXPECT_EQ(Service::ProcessIdQueries(), 1);
    EXPECT_EQ(server.Lines(), Written({"dev", "s1", "s2", "s3", "s4", "s5"}));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ServiceProcessTest, EveryCallToAServerThatIsNotTheServiceIsRefusedUnwritten) {
    struct Case {
        const char* name;
        bool serviceRuns;  // as process 500, verified by a first call
        std::uint32_t server;
    };
    const Case cases[] = {
        {"a console agent while the service runs", true, 600},
        {"a console agent while the service is stopped", false, 600},
        {"a server whose process is gone", true, 700},
        {"a server whose process is gone while the service is stopped", false, 700},
    };
    for (const Case& c : cases) {
        ResetAll();
        Testing::LogCapture log;
        PipeTestServer server(Testing::EchoCommand);
        Starts(600, "Veridane");
        std::vector<std::string> written;
        if (c.serviceRuns) {
            ServiceStartsAs(500);
            ASSERT_TRUE(Asks(500, "service")) << c.name;
            written = Written({"service"});
        }
        int queries = Service::ProcessIdQueries();
        for (const char* command : {"r1", "r2", "r3"}) {
            EXPECT_FALSE(Asks(c.server, command)) << c.name << " " << command;
        }
        EXPECT_EQ(Service::ProcessIdQueries(), queries + 3) << c.name << ": each call asks again";
        EXPECT_EQ(log.Lines(), std::vector<std::string>(3, NotOwned)) << c.name;
        // An unverified call afterwards shows what the server read: the refused calls never wrote.
        ASSERT_TRUE(Asks(c.server, "after", false)) << c.name;
        written.push_back(Written({"after"})[0]);
        EXPECT_EQ(server.Lines(), written) << c.name;
    }
}

TEST_F(ServiceProcessTest, ARestartedServiceIsVerifiedAfreshAndItsOldIdRefused) {
    Testing::LogCapture log;
    PipeTestServer server(Testing::EchoCommand);
    ServiceStartsAs(500);
    ASSERT_TRUE(Asks(500, "before"));

    ServiceStops(500);
    Table::Remove(500);
    ServiceStartsAs(501);
    EXPECT_TRUE(Asks(501, "after"));
    EXPECT_TRUE(Asks(501, "again"));
    EXPECT_EQ(Service::ProcessIdQueries(), 2) << "the new process is verified once";

    // The old id, now another program's.
    Starts(500, "squatter");
    EXPECT_FALSE(Asks(500, "squatted"));
    EXPECT_EQ(Service::ProcessIdQueries(), 3);
    EXPECT_TRUE(Asks(501, "still"));
    EXPECT_EQ(Service::ProcessIdQueries(), 3) << "the running service is still known";

    EXPECT_EQ(server.Lines(), Written({"before", "after", "again", "still"}));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{NotOwned});
}

TEST_F(ServiceProcessTest, AStoppedServiceIsNotBelieved) {
    struct Case {
        const char* name;
        bool idGivenAgain;  // the stopped service's id now serves another program
    };
    for (auto [name, idGivenAgain] : std::initializer_list<Case>{{"its process ended", false},
                                                                  {"its id since given to another program", true}}) {
        ResetAll();
        Testing::LogCapture log;
        PipeTestServer server(Testing::EchoCommand);
        ServiceStartsAs(500);
        ASSERT_TRUE(Asks(500, "running")) << name;
        ServiceStops(500);
        if (idGivenAgain) {
            Table::Remove(500);
            Starts(500, "squatter");
        }
        EXPECT_FALSE(Asks(500, "stopped")) << name;
        EXPECT_EQ(Service::ProcessIdQueries(), 2) << name;
        EXPECT_EQ(server.Lines(), Written({"running"})) << name;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{NotOwned}) << name;
    }
}

// The manager names the service's process; right after, that process ends and its id goes to
// another program. Only a process held before the manager answered is known to be the one it
// named, so nothing of this is believed, then or on the next call.
TEST_F(ServiceProcessTest, AServiceThatEndsWhileTheManagerAnswersIsNotHeld) {
    Testing::LogCapture log;
    PipeTestServer server(Testing::EchoCommand);
    ServiceStartsAs(700);
    Service::AfterNextProcessIdQuery([] {
        ServiceStops(700);
        Table::Remove(700);
        Starts(700, "squatter");
    });
    EXPECT_FALSE(Asks(700, "raced"));
    EXPECT_FALSE(Asks(700, "next"));
    EXPECT_TRUE(server.Lines().empty());
    EXPECT_EQ(log.Lines(), std::vector<std::string>(2, NotOwned));
}

// A user may not be allowed to open the service's process at all: then each call is decided as
// the manager says, and is asked again every time.
TEST_F(ServiceProcessTest, AServiceProcessThatCannotBeOpenedIsBelievedOnTheManagersWordEachTime) {
    Testing::LogCapture log;
    PipeTestServer server(Testing::EchoCommand);
    ServiceStartsAs(500, false);
    Starts(600, "Veridane");
    EXPECT_TRUE(Asks(500, "s1"));
    EXPECT_TRUE(Asks(500, "s2"));
    EXPECT_FALSE(Asks(600, "other"));
    EXPECT_TRUE(Asks(500, "s3"));
    EXPECT_EQ(Service::ProcessIdQueries(), 4);
    EXPECT_EQ(server.Lines(), Written({"s1", "s2", "s3"}));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{NotOwned});
}

TEST_F(ServiceProcessTest, ConcurrentCallersVerifyTheServiceAtMostOnceEach) {
    constexpr int Callers = 8;
    constexpr int CallsEach = 10;
    PipeTestServer server(Testing::EchoCommand);
    ServiceStartsAs(500);
    Simulated::SimulatedPipe::SetServerProcessId(500);
    std::vector<std::future<int>> callers;
    for (int i = 0; i < Callers; ++i) {
        callers.push_back(std::async(std::launch::async, [i] {
            int answered = 0;
            for (int n = 0; n < CallsEach; ++n) {
                Api::IpcRequest request;
                request.Command = "c" + std::to_string(i) + "-" + std::to_string(n);
                std::optional<Api::IpcResponse> reply = Pipe::Call(request, true, 20s);
                answered += reply && reply->Message == request.Command;
            }
            return answered;
        }));
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), CallsEach);
    // Callers that start together may each ask before one of them holds the process; none asks
    // once it is held.
    EXPECT_GE(Service::ProcessIdQueries(), 1);
    EXPECT_LE(Service::ProcessIdQueries(), Callers);
    EXPECT_EQ(server.Lines().size(), static_cast<std::size_t>(Callers * CallsEach));
}

}  // namespace
}  // namespace Veridane::Platform
