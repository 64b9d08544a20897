/*
 * Runs a flood of pipe clients that each send one line per round. Under Windows the clients live
 * in a separate flood program, started with the thread count, round count, leave or wait, and a
 * file holding the line. Natively they are threads of this process, and each flood takes its own
 * simulated process id so the pipe sees them as another process. The destructor ends the flood, by
 * terminating the process or by a stop request, and then waits for it. Process reports the id the
 * server sees for the flood's clients.
 */
#include "tests/unit/agent-pipe/ClientFlood.h"

#include <atomic>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include "platform/Pipe.h"
#include "platform/simulated/SimulatedPipe.h"
#endif

namespace Veridane::Testing {

#ifdef _WIN32

struct ClientFlood::Clients {
    TempDir Folder;
    PROCESS_INFORMATION Process{};
};

ClientFlood::ClientFlood(int threads, const std::string& line, Then then, int rounds)
    : clients_(std::make_unique<Clients>()) {
    std::string file = (clients_->Folder.Path() / "line").string();
    // The line is passed through a file rather than the command line, so its quotes and spaces
    // need no escaping.
    WriteFile(file, line);
    std::filesystem::path program = VD_PIPE_FLOOD;
    // For example, 8 threads, 0 rounds and WaitForReply give the quoted program path followed by 8
    // 0 wait and the quoted file path.
    std::wstring command = L"\"" + program.wstring() + L"\" " + std::to_wstring(threads) + L" " +
                           std::to_wstring(rounds) + (then == Then::LeaveAtOnce ? L" leave " : L" wait ") + L"\"" +
                           std::filesystem::path(file).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // command.data() gives the writable buffer CreateProcessW requires, since it may modify the
    // command line it is given.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &clients_->Process))
        throw std::runtime_error("could not start PipeFlood.exe");
    // Only the process handle is kept, for Wait and the destructor.
    CloseHandle(clients_->Process.hThread);
}

ClientFlood::~ClientFlood() {
    TerminateProcess(clients_->Process.hProcess, 0);
    WaitForSingleObject(clients_->Process.hProcess, INFINITE);
    CloseHandle(clients_->Process.hProcess);
}

void ClientFlood::Wait() { WaitForSingleObject(clients_->Process.hProcess, INFINITE); }

std::uint32_t ClientFlood::Process() const { return clients_->Process.dwProcessId; }

#else

namespace {

// Incremented per flood, so every flood in a test run reports a different process id.
std::atomic<std::uint32_t> nextProcess{4242};

}  // namespace

struct ClientFlood::Clients {
    std::uint32_t Process = nextProcess++;
    std::stop_source Stop;
    std::vector<std::thread> Threads;
};

ClientFlood::ClientFlood(int threads, const std::string& line, Then then, int rounds)
    : clients_(std::make_unique<Clients>()) {
    for (int i = 0; i < threads; ++i) {
        clients_->Threads.emplace_back([this, line, then, rounds, process = clients_->Process,
                                        stop = clients_->Stop.get_token()] {
            // Each client thread must set this itself, because the simulated pipe records the id
            // per thread.
            Platform::Simulated::SimulatedPipe::SetClientProcessIdOfThisThread(process);
            // With rounds equal to 0 the loop runs until the destructor requests a stop.
            for (int round = 0; (rounds == 0 || round < rounds) && !stop.stop_requested(); ++round) {
                // The deadline carries the stop token, so a stop ends a connect, write or read
                // that is still waiting.
                Base::Deadline deadline(stop, std::chrono::seconds(120));
                auto client = Platform::Pipe::Connect(deadline);
                // A failed connect, or a true result from WriteLine, ends the round without a
                // read, and the next round begins.
                if (!client.End || Platform::Pipe::WriteLine(*client.End, line, deadline)) continue;
                if (then == Then::WaitForReply) (void)Platform::Pipe::ReadLine(*client.End, deadline);
            }
        });
    }
}

ClientFlood::~ClientFlood() {
    // Stop is requested first so that unbounded clients leave their loops; otherwise the join in
    // Wait would never return.
    clients_->Stop.request_stop();
    Wait();
}

void ClientFlood::Wait() {
    for (auto& thread : clients_->Threads)
        if (thread.joinable()) thread.join();
}

std::uint32_t ClientFlood::Process() const { return clients_->Process; }

#endif

}  // namespace Veridane::Testing
