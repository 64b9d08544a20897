/*
 * Starts the flood program named by VD_PIPE_FLOOD as a separate process, so that pipe clients come
 * from a process id other than this one. The constructor writes the line into a file in a
 * temporary folder and passes the thread count, rounds, leave-or-wait mode and that file's path on
 * the command line. The destructor ends the process and waits for it, Wait blocks until it ends by
 * itself, and Process gives its id.
 */
#include "tests/unit/agent-pipe/ClientFlood.h"

// The clients of another process: PipeFlood.exe's threads.
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace Veridane::Testing {

// Defined here behind a pointer, so only this file sees the Windows types it holds.
struct ClientFlood::Clients {
    TempDir Folder;
    PROCESS_INFORMATION Process{};
};

ClientFlood::ClientFlood(int threads, const std::string& line, Then then, int rounds)
    : clients_(std::make_unique<Clients>()) {
    std::string file = (clients_->Folder.Path() / "line").string();
    WriteFile(file, line);
    std::filesystem::path program = VD_PIPE_FLOOD;
    // The program path is both the application name and the first quoted token, because the child
    // reads its arguments from this command line; the file path is quoted in case it holds spaces.
    std::wstring command = L"\"" + program.wstring() + L"\" " + std::to_wstring(threads) + L" " +
                           std::to_wstring(rounds) + (then == Then::LeaveAtOnce ? L" leave " : L" wait ") + L"\"" +
                           std::filesystem::path(file).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &clients_->Process))
        throw std::runtime_error("could not start PipeFlood.exe");
    // Only the process handle is waited on later, so the thread handle is closed at once.
    CloseHandle(clients_->Process.hThread);
}

ClientFlood::~ClientFlood() {
    TerminateProcess(clients_->Process.hProcess, 0);
    WaitForSingleObject(clients_->Process.hProcess, INFINITE);
    CloseHandle(clients_->Process.hProcess);
}

void ClientFlood::Wait() { WaitForSingleObject(clients_->Process.hProcess, INFINITE); }

std::uint32_t ClientFlood::Process() const { return clients_->Process.dwProcessId; }

std::uint32_t OwnClientProcess() { return GetCurrentProcessId(); }

}  // namespace Veridane::Testing
