#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/Pipe.h"
#include "platform/ServiceHost.h"
#include "platform/windows/PipeEnds.h"
#include "tests/unit/platform-net/LogCapture.h"
#include "tests/unit/platform/PipeTestServer.h"
#include "tests/windows/ProcessCounts.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::PipeTestServer;

Api::IpcRequest Command(std::string command) {
    Api::IpcRequest request;
    request.Command = std::move(command);
    return request;
}

// A connected pair on the real pipe.
struct Connection {
    std::unique_ptr<PipeServerEnd> Server;
    std::unique_ptr<PipeClientEnd> Client;
};

Connection Connect() {
    Connection c;
    PipeServerResult server = Pipe::CreateServer(true);
    if (!server.End) return c;
    PipeClientResult client = Pipe::Connect(Base::Deadline::After(5s));
    if (!client.End || server.End->WaitForClient(Base::Deadline::After(5s))) return c;
    c.Server = std::move(server.End);
    c.Client = std::move(client.End);
    return c;
}

std::string ReadAll(PipeStream& stream) {
    std::string all;
    char buffer[4096];
    for (;;) {
        PipeIo read = stream.Read(buffer, Base::Deadline::After(5s));
        if (!read.Ok() || read.Bytes == 0) return all;
        all.append(buffer, read.Bytes);
    }
}

TEST(PipeWindows, CreationValuesAsBuilt) {
    // Wine honours neither the first-instance flag nor remote rejection; what is passed is
    // checked here, a refusal cannot be shown.
    Windows::PipeCreation first = Windows::PipeCreationFor(true);
    Windows::PipeCreation later = Windows::PipeCreationFor(false);
    EXPECT_EQ(first.OpenMode, 0x40080003u);
    EXPECT_EQ(later.OpenMode, 0x40000003u);
    EXPECT_EQ(first.PipeMode, 8u);
    EXPECT_EQ(first.MaxInstances, 255u);
    EXPECT_EQ(first.OutBufferSize, 65536u);
    EXPECT_EQ(first.InBufferSize, 65536u);
    EXPECT_EQ(first.DefaultTimeout, 0u);
    EXPECT_EQ(Windows::PipeClientFlags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));

    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    HANDLE handle = dynamic_cast<Windows::ServerPipeEnd&>(*server.End).Handle();
    DWORD flags = 0, out = 0, in = 0, instances = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(handle, &flags, &out, &in, &instances));
    EXPECT_EQ(flags, static_cast<DWORD>(PIPE_SERVER_END | PIPE_TYPE_BYTE));
    EXPECT_EQ(out, 65536u);
    EXPECT_EQ(in, 65536u);
    // Wine reads "unlimited" back as 0xFFFFFFFF, Windows as 255.
    EXPECT_THAT(instances, ::testing::AnyOf(255u, 0xFFFFFFFFu));
}

// The system's own text for a descriptor string: the order of rights inside an entry is its own.
std::string Canonical(std::string_view sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Os::Windows::Wide(sddl).c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return "unconvertible";
    }
    Os::Windows::UniqueLocal owner(descriptor);
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr)) {
        return "unreadable";
    }
    Os::Windows::UniqueLocal textOwner(text);
    return Os::Windows::Narrow(text);
}

TEST(PipeWindows, SecurityDescriptorRoundTrip) {
    // Not enforced by Wine: the descriptor the pipe holds is read back and compared.
    EXPECT_THAT(Canonical(Pipe::SecurityDescriptor), ::testing::StartsWith("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)"));
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    HANDLE handle = dynamic_cast<Windows::ServerPipeEnd&>(*server.End).Handle();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    Os::Windows::UniqueLocal owner(descriptor);
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    Os::Windows::UniqueLocal textOwner(text);
    EXPECT_EQ(Os::Windows::Narrow(text), Canonical(Pipe::SecurityDescriptor));
}

// The rights a signed-in standard user gets from the pipe's descriptor: this process's token
// with Administrators and LocalSystem made deny-only (Wine's token holds Authenticated Users).
TEST(PipeWindows, ASignedInUserMayReadAndWriteDataButCreateNoInstance) {
    HANDLE process = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &process));
    Os::Windows::UniqueHandle processToken(process);
    BYTE administrators[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    size = sizeof system;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    SID_AND_ATTRIBUTES denyOnly[] = {{administrators, 0}, {system, 0}};
    HANDLE restricted = nullptr;
    ASSERT_TRUE(::CreateRestrictedToken(process, 0, 2, denyOnly, 0, nullptr, 0, nullptr, &restricted));
    Os::Windows::UniqueHandle restrictedToken(restricted);
    HANDLE user = nullptr;
    ASSERT_TRUE(::DuplicateToken(restricted, SecurityImpersonation, &user));
    Os::Windows::UniqueHandle userToken(user);

    // AccessCheck wants an owner and a group; the pipe's own come from its creator.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring sddl = L"O:SYG:SY" + Os::Windows::Wide(Pipe::SecurityDescriptor);
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                       nullptr));
    Os::Windows::UniqueLocal owner(descriptor);
    GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    struct Case {
        const char* name;
        DWORD desired;
        bool granted;
    };
    for (auto [name, desired, granted] : std::initializer_list<Case>{
             {"create an instance", FILE_CREATE_PIPE_INSTANCE, false},
             {"generic write", GENERIC_WRITE, false},
             {"change the access list", WRITE_DAC, false},
             {"the client's access", Pipe::ClientAccess, true},
             {"read", GENERIC_READ, true},
             {"write data", FILE_WRITE_DATA, true}}) {
        DWORD mapped = desired;
        ::MapGenericMask(&mapped, &files);
        PRIVILEGE_SET privileges{};
        DWORD privilegesSize = sizeof privileges;
        DWORD grantedAccess = 0;
        BOOL status = FALSE;
        ASSERT_TRUE(::AccessCheck(descriptor, user, mapped, &files, &privileges, &privilegesSize, &grantedAccess,
                                  &status))
            << name << ": " << ::GetLastError();
        EXPECT_EQ(status != FALSE, granted) << name;
    }
}

TEST(PipeWindows, FurtherInstancesWhileEarlierOnesAreConnected) {
    Connection first = Connect();
    ASSERT_TRUE(first.Server);
    PipeServerResult second = Pipe::CreateServer(false);
    ASSERT_TRUE(second.End);
    PipeClientResult client = Pipe::Connect(Base::Deadline::After(5s));
    ASSERT_TRUE(client.End);
    EXPECT_FALSE(second.End->WaitForClient(Base::Deadline::After(5s)));
}

// A client that comes and goes: an end that was already waiting sees it arrive and then nothing;
// an end that starts waiting only after it left fails with an Io error. The waiting end's thread
// says when it begins its wait, and the client comes only then; a wait that still began too late
// is the second case, and the round is run again until the wait was first.
TEST(PipeWindows, AClientThatCameAndWent) {
    bool waitedFirst = false;
    for (int round = 0; round < 10 && !waitedFirst; ++round) {
        PipeServerResult waiting = Pipe::CreateServer(round == 0);
        ASSERT_TRUE(waiting.End);
        std::promise<void> begins;
        std::future<PipeStatus> waited = std::async(std::launch::async, [&] {
            begins.set_value();
            return waiting.End->WaitForClient(Base::Deadline::After(5s));
        });
        begins.get_future().wait();
        { PipeClientResult gone = Pipe::Connect(Base::Deadline::After(5s)); }
        PipeStatus status = waited.get();
        if (status) {
            EXPECT_EQ(status->Kind(), PipeErrorKind::Io) << "round " << round;
            continue;
        }
        waitedFirst = true;
        EXPECT_FALSE(Pipe::ReadLine(*waiting.End, Base::Deadline::After(5s)).Text);
    }
    EXPECT_TRUE(waitedFirst) << "in 10 rounds the wait never began before the client came";

    PipeServerResult late = Pipe::CreateServer(false);
    ASSERT_TRUE(late.End);
    { PipeClientResult gone = Pipe::Connect(Base::Deadline::After(5s)); }
    PipeStatus failed = late.End->WaitForClient(Base::Deadline::After(5s));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Kind(), PipeErrorKind::Io);
}

TEST(PipeWindows, ReadLineFramingOverThePipe) {
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"two lines in one write", "{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}"},
        {"three bytes, then closed", "abc", "abc"},
        {"closed at once", "", std::nullopt},
        {"a lone line feed", "\n", ""},
        {"100,000 bytes without a line feed", std::string(100'000, 'x'), std::nullopt},
        {"a line of 65,535 bytes", std::string(65'535, 'y') + "\n", std::string(65'535, 'y')},
    };
    for (const Case& c : cases) {
        Connection pipe = Connect();
        ASSERT_TRUE(pipe.Server) << c.name;
        // The client writes on its own thread: a write larger than the pipe's buffer waits
        // for the server to read, and fails once the server has given up and closed.
        std::thread writer([&, client = std::move(pipe.Client)]() mutable {
            if (!c.sent.empty()) (void)client->Write(c.sent, Base::Deadline::After(10s));
            client.reset();
        });
        PipeLine read = Pipe::ReadLine(*pipe.Server, Base::Deadline::After(10s));
        pipe.Server.reset();
        writer.join();
        EXPECT_FALSE(read.Error) << c.name;
        EXPECT_EQ(read.Text, c.line) << c.name;
    }
}

TEST(PipeWindows, WriteLineSendsTheTextAndOneLineFeed) {
    Connection pipe = Connect();
    ASSERT_TRUE(pipe.Server);
    EXPECT_FALSE(Pipe::WriteLine(*pipe.Server, "x", Base::Deadline::After(5s)));
    pipe.Server.reset();
    EXPECT_EQ(ReadAll(*pipe.Client), "x\x0A");
}

TEST(PipeWindows, BothEndsKnowTheOthersProcess) {
    Connection pipe = Connect();
    ASSERT_TRUE(pipe.Server);
    EXPECT_EQ(Pipe::ClientProcessId(*pipe.Server), ::GetCurrentProcessId());
    EXPECT_EQ(pipe.Client->ServerProcessId(), ::GetCurrentProcessId());
}

TEST(PipeWindows, OperationsEndWhenTheirTokenFiresOrTheirLimitPasses) {
    PipeServerResult server = Pipe::CreateServer(true);
    ASSERT_TRUE(server.End);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    PipeStatus waited = server.End->WaitForClient(Base::Deadline(stop.get_token()));
    stopper.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->Kind(), PipeErrorKind::Stopped);
    server.End.reset();

    Connection pipe = Connect();
    ASSERT_TRUE(pipe.Server);
    char buffer[16];
    PipeIo read = pipe.Server->Read(buffer, Base::Deadline::After(200ms));
    ASSERT_TRUE(read.Error);
    EXPECT_EQ(read.Error->Kind(), PipeErrorKind::TimedOut);
    // The end stays usable after a cancelled read.
    ASSERT_TRUE(pipe.Client->Write(std::string("ok\n"), Base::Deadline::After(5s)).Ok());
    PipeLine line = Pipe::ReadLine(*pipe.Server, Base::Deadline::After(5s));
    EXPECT_EQ(line.Text, "ok");
}

// A thread's operations wait on events it keeps for all its waits: once it has waited once, a
// new pair of ends costs the two pipe handles and nothing more, whatever they exchange.
TEST(PipeWindows, EndsMakeNoKernelObjectsOfTheirOwn) {
    auto exchange = [](Connection& pipe) {
        ASSERT_TRUE(pipe.Server);
        ASSERT_FALSE(Pipe::WriteLine(*pipe.Client, "request", Base::Deadline::After(5s)));
        EXPECT_EQ(Pipe::ReadLine(*pipe.Server, Base::Deadline::After(5s)).Text, "request");
        ASSERT_FALSE(Pipe::WriteLine(*pipe.Server, "reply", Base::Deadline::After(5s)));
        EXPECT_EQ(Pipe::ReadLine(*pipe.Client, Base::Deadline::After(5s)).Text, "reply");
    };
    Connection first = Connect();
    exchange(first);
    first = {};
    long before = Testing::OpenHandles();
    ASSERT_GT(before, 0);
    Connection second = Connect();
    exchange(second);
    EXPECT_EQ(Testing::OpenHandles(), before + 2) << "a server end and a client end, each a pipe handle alone";
}

class PipeCallWindows : public ::testing::Test {
protected:
    Testing::LogCapture log_;
};

TEST_F(PipeCallWindows, UnverifiedCallGetsTheReply) {
    PipeTestServer server(Testing::EchoCommand);
    std::optional<Api::IpcResponse> reply = Pipe::Call(Command("status"), false, 10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->Ok);
    EXPECT_EQ(reply->Message, "status");
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(PipeCallWindows, VerifiedCallRefusesAServerThatIsNotTheService) {
    ASSERT_EQ(ServiceHost::ProcessId(), 0u) << "no service runs in this test's Wine prefix";
    PipeTestServer server(Testing::EchoCommand);
    EXPECT_FALSE(Pipe::Call(Command("status"), true, 10s));
    EXPECT_EQ(log_.Lines(),
              std::vector<std::string>{"warn  The status pipe is not owned by the Veridane service; ignoring it."});
    // What the server read shows the refused request was never written.
    ASSERT_TRUE(Pipe::Call(Command("after"), false, 10s));
    EXPECT_EQ(server.Lines(), std::vector<std::string>{"{\"command\":\"after\"}"});
}

TEST_F(PipeCallWindows, FailedExchangesGiveNone) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"the JSON literal null", "null"},
        {"closed without writing", std::nullopt},
        {"not JSON", "}{"},
    };
    for (const Case& c : cases) {
        PipeTestServer server([&](const std::string&) { return c.reply; });
        EXPECT_FALSE(Pipe::Call(Command("status"), false, 10s)) << c.name;
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Pipe::Call(Command("status"), false, 300ms)) << "no agent";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(log_.Lines().empty());
}

// Misbehaving clients never hold the server past its limit, and the next client gets its
// own reply.
TEST(PipeServerWindows, BadClientsNeverHoldTheServerPastItsLimit) {
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfterSending;
        std::vector<std::string> outcomes;  // any of these
    };
    const Case cases[] = {
        {"garbage and a line feed", "\x01\x02garbage}{\n", true, {"replied", "write: io", "drain: io"}},
        {"100,000 bytes without a line feed", std::string(100'000, 'x'), false, {"no line"}},
        {"half a line and then nothing", "{\"command\":\"sta", false, {"read: timed out"}},
        {"gone before the reply", "{\"command\":\"status\"}\n", true, {"replied", "write: io", "drain: io"}},
    };
    for (const Case& c : cases) {
        // The server's limit ends the half line; the 100,000 bytes arrive well within it.
        PipeTestServer server(Testing::EchoCommand, 2s);
        PipeClientResult bad = Pipe::Connect(Base::Deadline::After(5s));
        ASSERT_TRUE(bad.End) << c.name;
        std::thread writer([&] { (void)bad.End->Write(c.sent, Base::Deadline::After(10s)); });
        if (!c.closeAfterSending) {
            ASSERT_TRUE(server.WaitForOutcomes(1, 10s)) << c.name;
        }
        writer.join();
        bad.End.reset();
        ASSERT_TRUE(server.WaitForOutcomes(1, 10s)) << c.name;
        EXPECT_THAT(c.outcomes, ::testing::Contains(server.Outcomes()[0])) << c.name;

        std::optional<Api::IpcResponse> next = Pipe::Call(Command("next"), false, 10s);
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->Message, "next") << c.name;
    }
}

TEST(PipeServerWindows, AClientGoneMidReplyBreaksTheWriteWithoutBlocking) {
    std::string big(300'000, 'r');
    PipeTestServer server([&](const std::string&) { return big; }, 5s);
    {
        PipeClientResult client = Pipe::Connect(Base::Deadline::After(5s));
        ASSERT_TRUE(client.End);
        ASSERT_TRUE(client.End->Write(std::string("{}\n"), Base::Deadline::After(5s)).Ok());
        char some[10];
        ASSERT_TRUE(client.End->Read(some, Base::Deadline::After(5s)).Ok());
    }
    ASSERT_TRUE(server.WaitForOutcomes(1, 10s));
    EXPECT_EQ(server.Outcomes()[0], "write: io");
}

TEST(PipeLoadWindows, TwoHundredConcurrentCallsAreAllAnsweredWithoutLeakingHandles) {
    auto round = [](int calls) {
        PipeTestServer server(Testing::EchoCommand, 60s);
        std::vector<std::future<std::optional<Api::IpcResponse>>> pending;
        for (int i = 0; i < calls; ++i) {
            pending.push_back(std::async(std::launch::async,
                                         [i] { return Pipe::Call(Command("load-" + std::to_string(i)), false, 60s); }));
        }
        int answered = 0;
        for (int i = 0; i < calls; ++i) {
            std::optional<Api::IpcResponse> reply = pending[i].get();
            if (reply && reply->Message == "load-" + std::to_string(i)) ++answered;
        }
        EXPECT_TRUE(server.WaitForOutcomes(calls, 30s));
        return answered;
    };
    // A first round lets the runtime make what it keeps for the rest of the process: one as large,
    // so that what only a crowd makes (clients finding every instance busy, locks contended) is
    // made there too.
    EXPECT_EQ(round(200), 200);
    long before = Testing::OpenHandles();
    ASSERT_GT(before, 0);
    EXPECT_EQ(round(200), 200);
    long after = Testing::OpenHandles();
    EXPECT_LE(after, before) << "handles before " << before << ", after " << after;
}

}  // namespace
}  // namespace Veridane::Platform
