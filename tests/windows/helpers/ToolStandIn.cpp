// Stands in for a console tool the program runs, so the tool runner can be tested without it:
//   ToolStandIn print CODE TEXT   prints TEXT (and noise on standard error), exits with CODE
//   ToolStandIn hang              prints a line, then never ends
//   ToolStandIn orphan            starts "hang" sharing its output, then exits with 0
//   ToolStandIn flood             prints 256 KiB on each of standard output and error
//   ToolStandIn write HANDLE      writes "leaked" to the handle of that value; exits 0 when it could
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "print") == 0) {
        std::fputs(argv[3], stdout);
        std::fputs("noise on standard error", stderr);
        return static_cast<int>(std::strtoul(argv[2], nullptr, 10));
    }
    if (argc >= 2 && std::strcmp(argv[1], "hang") == 0) {
        std::puts("started");
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    if (argc >= 2 && std::strcmp(argv[1], "orphan") == 0) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(self) + L"\" hang";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
            return 2;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::puts("left a child behind");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "flood") == 0) {
        // More than a pipe holds, so a reader that waited on standard error would stall.
        std::string block(256 * 1024, 'x');
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fwrite(block.data(), 1, block.size(), stdout);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
        auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
        DWORD written = 0;
        return WriteFile(handle, "leaked", 6, &written, nullptr) ? 0 : 3;
    }
    return 100;
}
