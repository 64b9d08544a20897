// Plain Win32 clients of the agent pipe in a process of their own, as another program of the
// signed-in user would make them:
//   PipeFlood THREADS ROUNDS wait|leave FILE
// each of THREADS threads sends the line in FILE ROUNDS times (0: until killed), each time on a
// new connection, then waits for the reply line or the end (wait), or lets go at once (leave).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

HANDLE Open() {
    const wchar_t* path = L"\\\\.\\pipe\\Veridane";
    for (int tries = 0; tries < 2000; ++tries) {
        HANDLE pipe = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(path, 100);
        else Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

void Exchange(const std::string& request, bool wait) {
    HANDLE pipe = Open();
    if (pipe == INVALID_HANDLE_VALUE) return;
    DWORD moved = 0;
    if (WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &moved, nullptr) && wait) {
        char buffer[4096];
        std::string held;
        while (held.find('\n') == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr) &&
               moved > 0)
            held.append(buffer, moved);
    }
    CloseHandle(pipe);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    int threads = std::atoi(argv[1]);
    int rounds = std::atoi(argv[2]);
    bool wait = std::strcmp(argv[3], "wait") == 0;
    std::ifstream file(argv[4], std::ios::binary);
    std::string request((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    request += "\n";
    std::vector<std::thread> clients;
    for (int i = 0; i < threads; ++i)
        clients.emplace_back([&] {
            for (int round = 0; rounds == 0 || round < rounds; ++round) Exchange(request, wait);
        });
    for (auto& client : clients) client.join();
    return 0;
}
