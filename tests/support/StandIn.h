#pragma once
// The stand-in service for the HTTP tests: started once per test program on first use (python3
// on free loopback ports), scripted and read back through its control endpoints, stopped when
// the program ends. See tests/stand-in/README.md.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/HttpClient.h"

namespace Veridane::Testing {

struct LoggedRequest {
    std::string Listener;    // "https", "http", "untrusted" or "proxy"
    std::string Connection;  // the client's address and port: equal for requests on one connection
    std::optional<std::string> Sni;
    bool Resumed = false;  // the TLS handshake resumed an earlier session
    std::optional<std::string> Tls;  // the TLS version: "TLSv1.2", "TLSv1.3"
    std::string Method;
    std::string Target;  // as in the request line
    std::string Path;
    std::string Query;
    std::vector<std::vector<std::string>> Headers;
    std::string Body;

    std::optional<std::string> Header(std::string_view name) const;
};

class StandIn {
public:
    static StandIn& Get();

    std::uint16_t Https = 0;      // certificate of the trusted test CA
    std::uint16_t Http = 0;       // plain HTTP
    std::uint16_t Untrusted = 0;  // certificate of a CA nobody trusts
    std::uint16_t Proxy = 0;      // CONNECT and absolute-form proxy
    std::uint16_t Blackhole = 0;  // never completes a TCP handshake

    std::string HttpsUrl(std::string_view path, std::string_view host = "localhost") const;
    std::string HttpUrl(std::string_view path, std::string_view host = "127.0.0.1") const;

    // Forgets scripts, state and the request log.
    void Reset();
    // Adds a script: {"path": ..., "answers": [...], "repeat": bool}.
    void Script(std::string_view json);
    void SetState(std::string_view json);
    // Answers scripted with {"hold": name} wait until Release(name). Held: how many requests
    // have reached that hold so far; WaitHeld: until `count` have, false when `limit` passed.
    int Held(std::string_view name);
    bool WaitHeld(std::string_view name, int count = 1, std::chrono::seconds limit = std::chrono::seconds(60));
    void Release(std::string_view name);
    std::vector<LoggedRequest> Requests();

    void Stop();

private:
    StandIn();
    std::string Control(std::string_view path, std::string_view body);

    Http::HttpClient control_;
    bool running_ = false;
};

// The Windows build runs under Wine, whose Schannel speaks TLS 1.2 only and resumes no session.
bool UnderWine();

// A connect step that reaches every name at 127.0.0.1, for URLs with made-up host names.
Os::ConnectResult ConnectToLoopback(const std::string& host, std::uint16_t port, const Base::Deadline& deadline);

}  // namespace Veridane::Testing
