#pragma once
// The reference of the pipe benchmarks: the plain Win32 pattern of a pipe server, a few threads
// each serving its own instance synchronously (connect, read the line, write the reply, flush,
// disconnect, again), answering every line with a reply as long as the agent's status reply, and
// of its client (wait for an instance, open, write the line, read the reply line, close).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veridane::Bench {

// One exchange with the server of `path` by the plain client pattern; none when it failed. With
// `leave`, the client lets go once its line is written, and none is given.
inline std::optional<std::string> PlainExchange(const std::wstring& path, const std::string& line,
                                                std::chrono::milliseconds timeout, bool leave = false) {
    auto end = std::chrono::steady_clock::now() + timeout;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while ((pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) ==
           INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        if (error == ERROR_PIPE_BUSY) WaitNamedPipeW(path.c_str(), 100);
        else Sleep(1);
    }
    std::string request = line + "\n";
    DWORD moved = 0;
    std::optional<std::string> reply;
    if (WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &moved, nullptr) && !leave) {
        std::string held;
        char buffer[4096];
        while (held.find('\n') == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr) &&
               moved > 0)
            held.append(buffer, moved);
        if (auto stop = held.find('\n'); stop != std::string::npos) reply = held.substr(0, stop);
    }
    CloseHandle(pipe);
    return reply;
}

// A reply line of `size` bytes shaped like a status reply.
inline std::string ReplyOfSize(std::size_t size) {
    const std::string head = R"({"ok":true,"status":{"pad":")";
    const std::string tail = "\"}}";
    std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    return head + std::string(pad, 'x') + tail;
}

class PlainPipeServer {
public:
    PlainPipeServer(std::wstring path, int instances, std::string reply)
        : path_(std::move(path)), instances_(instances), reply_(std::move(reply) + "\n") {
        for (int i = 0; i < instances_; ++i) threads_.emplace_back([this] { Serve(); });
        // Every instance exists before the first client comes.
        while (ready_.load() < instances_) Sleep(1);
    }
    ~PlainPipeServer() {
        stop_ = true;
        // Wake the instances still waiting for a client.
        for (int i = 0; i < instances_; ++i) (void)PlainExchange(path_, "", std::chrono::seconds(1));
        for (auto& t : threads_) t.join();
    }
    PlainPipeServer(const PlainPipeServer&) = delete;
    PlainPipeServer& operator=(const PlainPipeServer&) = delete;

private:
    void Serve() {
        HANDLE pipe = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        ++ready_;
        if (pipe == INVALID_HANDLE_VALUE) return;
        char buffer[4096];
        while (!stop_) {
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
            std::string line;
            DWORD read = 0;
            while (line.find('\n') == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) &&
                   read > 0)
                line.append(buffer, read);
            if (line.find('\n') != std::string::npos) {
                DWORD written = 0;
                WriteFile(pipe, reply_.data(), static_cast<DWORD>(reply_.size()), &written, nullptr);
                FlushFileBuffers(pipe);
            }
            DisconnectNamedPipe(pipe);
        }
        CloseHandle(pipe);
    }

    const std::wstring path_;
    const int instances_;
    const std::string reply_;
    std::vector<std::thread> threads_;
    std::atomic<int> ready_ = 0;
    std::atomic<bool> stop_ = false;
};

// The plain server in a process of its own: this program started again with `--plain SIZE`, whose
// main serves with ServePlain; ended with this object.
class PlainServerProcess {
public:
    PlainServerProcess(const std::wstring& path, std::size_t replySize, const std::string& line) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --plain " + std::to_wstring(replySize);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
            throw std::runtime_error("the reference server did not start");
        CloseHandle(process_.hThread);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!PlainExchange(path, line, std::chrono::seconds(1)))
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the reference server does not answer");
    }
    ~PlainServerProcess() {
        TerminateProcess(process_.hProcess, 0);
        WaitForSingleObject(process_.hProcess, 5000);
        CloseHandle(process_.hProcess);
    }
    PlainServerProcess(const PlainServerProcess&) = delete;
    PlainServerProcess& operator=(const PlainServerProcess&) = delete;

    DWORD ProcessId() const { return process_.dwProcessId; }

private:
    PROCESS_INFORMATION process_{};
};

// The main of the process PlainServerProcess starts: serves until it is ended.
[[noreturn]] inline void ServePlain(const std::wstring& path, int instances, const char* replySize) {
    PlainPipeServer server(path, instances, ReplyOfSize(std::stoul(replySize)));
    Sleep(INFINITE);
    std::abort();
}

}  // namespace Veridane::Bench
