#pragma once
// Winsock for the process: started once on first use, never stopped (the process ends it).
#include <windows.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>

namespace Veridane::Os::Windows {

// True once Winsock 2.2 runs; a failed start is tried again on the next call.
[[nodiscard]] inline bool EnsureWinsock() {
    static std::atomic<bool> started{false};
    if (started.load()) return true;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (started.load()) return true;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    started.store(true);
    return true;
}

}  // namespace Veridane::Os::Windows
