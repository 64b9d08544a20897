#pragma once
// Owner of one Windows handle. The policy says what it holds, how to close it and which value
// means "none" (null for most kernel objects, INVALID_HANDLE_VALUE for files and pipes).
#include <windows.h>

#include <bcrypt.h>
#include <winsock2.h>

#include <utility>

namespace Veridane::Os::Windows {

template <class Policy>
class Unique {
public:
    using T = typename Policy::Type;

    Unique() = default;
    explicit Unique(T value) : value_(value) {}
    ~Unique() { reset(); }
    Unique(Unique&& other) noexcept : value_(other.release()) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    T get() const { return value_; }
    explicit operator bool() const { return value_ != Policy::Invalid(); }
    T release() { return std::exchange(value_, Policy::Invalid()); }
    void reset(T value = Policy::Invalid()) {
        if (value_ != Policy::Invalid()) Policy::Close(value_);
        value_ = value;
    }
    // For out-parameters: frees the old value and hands out the slot.
    T* put() {
        reset();
        return &value_;
    }

private:
    T value_ = Policy::Invalid();
};

struct HandlePolicy {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { ::CloseHandle(h); }
};
struct FilePolicy {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::CloseHandle(h); }
};
struct FindPolicy {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::FindClose(h); }
};
struct LocalPolicy {
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static void Close(Type p) { ::LocalFree(p); }
};
struct KeyPolicy {
    using Type = HKEY;
    static Type Invalid() { return nullptr; }
    static void Close(Type k) { ::RegCloseKey(k); }
};

struct ServicePolicy {
    using Type = SC_HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { ::CloseServiceHandle(h); }
};

struct SocketPolicy {
    using Type = SOCKET;
    static Type Invalid() { return INVALID_SOCKET; }
    static void Close(Type s) { ::closesocket(s); }
};

struct WsaEventPolicy {
    using Type = WSAEVENT;
    static Type Invalid() { return WSA_INVALID_EVENT; }
    static void Close(Type e) { ::WSACloseEvent(e); }
};

struct AlgorithmPolicy {
    using Type = BCRYPT_ALG_HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};

struct HashPolicy {
    using Type = BCRYPT_HASH_HANDLE;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { ::BCryptDestroyHash(h); }
};

// Processes, threads, events, tokens.
using UniqueHandle = Unique<HandlePolicy>;
// Files and pipe ends.
using UniqueFile = Unique<FilePolicy>;
using UniqueFind = Unique<FindPolicy>;
using UniqueLocal = Unique<LocalPolicy>;
using UniqueKey = Unique<KeyPolicy>;
// Service control manager and service handles.
using UniqueService = Unique<ServicePolicy>;
using UniqueSocket = Unique<SocketPolicy>;
// Events that a socket's network events signal.
using UniqueWsaEvent = Unique<WsaEventPolicy>;
// BCrypt algorithm providers and hash objects.
using UniqueAlgorithm = Unique<AlgorithmPolicy>;
using UniqueHash = Unique<HashPolicy>;

}  // namespace Veridane::Os::Windows
