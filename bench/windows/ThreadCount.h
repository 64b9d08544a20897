#pragma once
// The threads of a process, this one or another of the same system (under Wine: of the same
// prefix), read from the system's thread list.
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace Veridane::Bench {

// The ids of the process's threads; none when the system does not say.
inline std::optional<std::vector<DWORD>> ThreadIdsOf(DWORD process) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::vector<DWORD> ids;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process) ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

// -1 when the system does not say.
inline int ThreadsOf(DWORD process) {
    auto ids = ThreadIdsOf(process);
    return ids ? static_cast<int>(ids->size()) : -1;
}

// The count once it has stayed the same for `quiet`, or after `most`: threads that a burst of
// work started and that end when idle for a while have ended by then, whatever that while is.
inline int SettledThreadsOf(DWORD process, std::chrono::seconds quiet = std::chrono::seconds(12),
                            std::chrono::seconds most = std::chrono::seconds(60)) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + most;
    int count = ThreadsOf(process);
    auto since = Clock::now();
    while (Clock::now() < end && Clock::now() - since < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (int now = ThreadsOf(process); now != count) {
            count = now;
            since = Clock::now();
        }
    }
    return count;
}

}  // namespace Veridane::Bench
