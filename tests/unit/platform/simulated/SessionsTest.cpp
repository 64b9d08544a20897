/*
 * Tests how Sessions starts this program in the console session and closes stray tray processes,
 * using the simulated session, process-table and service back ends instead of the real platform.
 * Each test configures those simulators, calls one Sessions function, and then checks what the
 * simulators recorded (launches, terminated process ids) along with the log lines the fixture
 * captured. The fixture resets all three simulators before and after every test, so state set by
 * one test cannot leak into the next.
 */
#include "platform/Sessions.h"

#include <gtest/gtest.h>

#include "platform/ServiceLifecycle.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedService.h"
#include "platform/simulated/SimulatedSessions.h"
#include "tests/unit/platform-net/LogCapture.h"

namespace Veridane::Platform {
namespace {

namespace Console = Simulated::SimulatedSessions;
namespace Table = Simulated::SimulatedProcesses;
namespace Service = Simulated::SimulatedService;

class SessionsTest : public ::testing::Test {
protected:
    // Resetting in both the constructor and the destructor gives each test a clean start even if
    // an earlier test failed midway, and leaves nothing behind for other suites that share the
    // simulators.
    SessionsTest() { ResetAll(); }
    ~SessionsTest() override { ResetAll(); }
    static void ResetAll() {
        Console::Reset();
        Table::Reset();
        Service::Reset();
    }
    // Captures log output for the whole test; tests that expect silence check that it stays empty.
    Testing::LogCapture log_;
};

TEST_F(SessionsTest, LaunchStartsThisProgramAsTheConsoleUser) {
    // Both arguments follow the same path, and only the trailing argument of the command line
    // differs.
    for (const char* argument : {"--show", "--tray"}) {
        // The reset inside the loop makes each pass see exactly its own single launch, not the one
        // from the previous pass.
        Console::Reset();
        EXPECT_TRUE(Sessions::LaunchInConsoleSession(argument, false));
        std::vector<Console::Launch> launches = Console::Launches();
        ASSERT_EQ(launches.size(), 1u);
        // The executable path is quoted and the argument follows after one space, e.g.
        // "/opt/veridane/Veridane.exe" --tray.
        EXPECT_EQ(launches[0].CommandLine, std::string("\"/opt/veridane/Veridane.exe\" ") + argument);
        EXPECT_EQ(launches[0].WorkingDirectory, "/opt/veridane");
        EXPECT_EQ(launches[0].Desktop, "winsta0\\default");
        // No SetConsoleSession call precedes this, so session 1 is what the simulator reports
        // after a reset.
        EXPECT_EQ(launches[0].Session, 1u);
    }
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SessionsTest, LaunchOutcomesAndTheirLines) {
    // session is the console session the simulator reports, where none means there is no console
    // session; tokenError and creationError are injected failure codes, where zero means success.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> session;
        std::uint32_t tokenError;
        std::uint32_t creationError;
        bool quiet;
        bool started;
        std::vector<std::string> lines;
    };
    // These are the exact log lines the outcomes below expect, including the level prefix padded
    // to a fixed width.
    const std::string noOne = "info  No one is signed in on the console (error 1008); the tray app starts at next sign-in.";
    const std::string refused = "warn  Could not open the tray app (error 1314)";
    // quiet silences only the no-one-signed-in note: a refused creation is logged either way, and
    // a missing console session is silent either way.
    const Case cases[] = {
        {"no console session, loud", std::nullopt, 0, 0, false, false, {}},
        {"no console session, quiet", std::nullopt, 0, 0, true, false, {}},
        {"no one signed in, loud", 1, 1008, 0, false, false, {noOne}},
        {"no one signed in, quiet", 1, 1008, 0, true, false, {}},
        {"creation refused, loud", 1, 0, 1314, false, false, {refused}},
        {"creation refused, quiet still logs", 1, 0, 1314, true, false, {refused}},
        {"started quietly", 2, 0, 0, true, true, {}},
    };
    for (const Case& c : cases) {
        // A capture local to each case, so each case's lines are compared on their own.
        Testing::LogCapture log;
        Console::Reset();
        Console::SetConsoleSession(c.session);
        Console::SetTokenError(c.tokenError);
        Console::SetCreationError(c.creationError);
        EXPECT_EQ(Sessions::LaunchInConsoleSession("--tray", c.quiet), c.started) << c.name;
        EXPECT_EQ(log.Lines(), c.lines) << c.name;
        // A launch is recorded only when it succeeds.
        EXPECT_EQ(Console::Launches().size(), c.started ? 1u : 0u) << c.name;
    }
}

// Process 10 is this program itself and 20 is the running service, so both are spared. Process 30
// is closed even though its name differs in case, 40 is closed even though its path cannot be
// read, and 50 is a different program.
TEST_F(SessionsTest, CloseTrayAppsSparesItselfAndTheRunningService) {
    Table::SetCurrent(10, "/opt/veridane/Veridane.exe");
    Table::Add({10, "Veridane", "/opt/veridane/Veridane.exe", 1});
    Table::Add({20, "Veridane", "/opt/veridane/Veridane.exe", 2});  // the service
    Table::Add({30, "veridane", "/opt/veridane/Veridane.exe", 3});  // another user's tray
    Table::Add({40, "Veridane", std::nullopt, 4});
    Table::Add({50, "notepad", "/usr/bin/notepad.exe", 5});
    Service::SetInstalled(true);
    Service::SetStatus(ServiceValues::Running, 20);
    Sessions::CloseTrayApps();
    EXPECT_EQ(Table::Terminated(), (std::vector<std::uint32_t>{30, 40}));
    EXPECT_TRUE(log_.Lines().empty());
}

// The process has the same id as the service, but the service reports StopPending rather than
// Running, so it is treated as an ordinary tray app and closed.
TEST_F(SessionsTest, CloseTrayAppsClosesAServiceThatIsNotRunning) {
    Table::Add({20, "Veridane", "/opt/veridane/Veridane.exe", 2});
    Service::SetInstalled(true);
    Service::SetStatus(ServiceValues::StopPending, 20);
    Sessions::CloseTrayApps();
    EXPECT_EQ(Table::Terminated(), std::vector<std::uint32_t>{20});
}

// A refused termination and a process that cannot be opened are each logged with their id, and the
// sweep still reaches 40, so one failure does not stop the rest.
TEST_F(SessionsTest, CloseTrayAppsLogsARefusalAndGoesOn) {
    Table::Entry denied{30, "Veridane", "/opt/veridane/Veridane.exe", 3};
    denied.TerminateRefusal = "Access is denied.";
    Table::Add(denied);
    Table::Entry hidden{35, "Veridane", std::nullopt, 3};
    hidden.Openable = false;
    Table::Add(hidden);
    Table::Add({40, "Veridane", "/opt/veridane/Veridane.exe", 4});
    Sessions::CloseTrayApps();
    EXPECT_EQ(Table::Terminated(), std::vector<std::uint32_t>{40});
    // Process 35 has no refusal text of its own, yet its line reads the same, so an unopenable
    // process produces this same reason.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"warn  Could not close tray app 30: Access is denied.",
                                                      "warn  Could not close tray app 35: Access is denied."}));
}

}  // namespace
}  // namespace Veridane::Platform
