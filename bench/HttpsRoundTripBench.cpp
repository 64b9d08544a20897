// Heartbeat-like POST round trips to a TLS server in this process, by the program's HTTP client
// and by libcurl in the same run: 1,000 over one pooled connection, and 100 on a fresh client
// each (the agent's own pattern: a client per cycle), against libcurl with a fresh easy handle
// each that shares its TLS sessions, as a program using libcurl so would. Both negotiate the
// same TLS version (1.3) with the same server. Goal: within 1.5 times libcurl's time.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchRatio.h"
#include "core/http/HttpClient.h"

namespace {

constexpr int RoundTrips = 1000;
constexpr int FreshRoundTrips = 100;
const std::string Certs = std::string(VD_BENCH_DIR) + "/https-bench-certs";
const std::string RequestBody = R"({"version":"1.0.1"})";
const std::string Answer =
    R"({"version":7,"device":{"id":"dev-7f3a","name":"Study PC","platform":"windows"},"monitoring":true,)"
    R"("monitoringOff":false,"wifiSsids":["Home"],"wiredFingerprints":[],"trustedNetworks":[],)"
    R"("domainExceptions":[{"domain":"school.example","includeSubdomains":true}],"probeDomains":["example.com"],)"
    R"("pollSeconds":60})";

// A keep-alive HTTPS server: one thread per connection, each answering every request with
// the same small JSON policy.
class Server {
public:
    Server() {
        context_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context_, (Certs + "/server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (Certs + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the benchmark server has no certificate");
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("the benchmark server cannot listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { Accept(); }).detach();
    }

    std::uint16_t Port() const { return port_; }

private:
    void Accept() {
        for (;;) {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            // As a real server does: small TLS records (tickets, then the answer) go out at once.
            int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, connection] { Serve(connection); }).detach();
        }
    }

    void Serve(int connection) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        std::string pending;
        char buffer[16384];
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                size_t end;
                while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) goto done;
                    pending.append(buffer, static_cast<size_t>(n));
                }
                size_t length = 0;
                size_t at = pending.find("Content-Length: ");
                if (at == std::string::npos) at = pending.find("content-length: ");
                if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
                while (pending.size() < end + 4 + length) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) goto done;
                    pending.append(buffer, static_cast<size_t>(n));
                }
                pending.erase(0, end + 4 + length);
                std::string reply = "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 08:00:00 GMT\r\n"
                                    "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(Answer.size()) + "\r\n\r\n" + Answer;
                if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
            }
        }
    done:
        SSL_free(ssl);
        ::close(connection);
    }

    SSL_CTX* context_;
    int listener_;
    std::uint16_t port_ = 0;
};

bool MakeCertificates() {
    std::string command = std::string(VD_STANDIN_DIR) + "/make-certs.sh " + Certs;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the benchmark's certificates");
    // The client trusts the test CA the way the native tests do.
    setenv("SSL_CERT_FILE", (Certs + "/ca.pem").c_str(), 1);
    return true;
}

Server& TheServer() {
    static bool made = MakeCertificates();
    static Server server;
    (void)made;
    return server;
}

std::string Url() { return "https://localhost:" + std::to_string(TheServer().Port()) + "/api/device/heartbeat"; }

void VeridaneClient(benchmark::State& state) {
    using namespace Veridane::Http;
    HttpClientOptions options;
    options.UseSystemProxy = false;
    options.DefaultHeaders.Add("User-Agent", "Veridane-Windows/1.0.1");
    HttpClient client(options);
    HttpRequest request;
    request.Method = "POST";
    request.Url = Url();
    request.Body = RequestBody;
    request.Headers.Add("Authorization", "Bearer tok_8c1d0a5e7b9f4c2d");
    request.Headers.Add("Content-Type", "application/json; charset=utf-8");
    if (!client.Send(request).Ok()) {
        state.SkipWithError("the first request failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < RoundTrips; ++i) {
            auto result = client.Send(request);
            if (!result.Ok() || result.Value->Body.size() != Answer.size()) {
                state.SkipWithError("a request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * RoundTrips);
}
BENCHMARK(VeridaneClient)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void Libcurl(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    std::string url = Url(), ca = Certs + "/ca.pem", body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer tok_8c1d0a5e7b9f4c2d");
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Veridane-Windows/1.0.1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, RequestBody.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(RequestBody.size()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) {
        state.SkipWithError("the first request failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < RoundTrips; ++i) {
            body.clear();
            if (curl_easy_perform(curl) != CURLE_OK || body.size() != Answer.size()) {
                state.SkipWithError("a request failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * RoundTrips);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(Libcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void VeridaneFreshClient(benchmark::State& state) {
    using namespace Veridane::Http;
    HttpClientOptions options;
    options.UseSystemProxy = false;
    options.DefaultHeaders.Add("User-Agent", "Veridane-Windows/1.0.1");
    HttpRequest request;
    request.Method = "POST";
    request.Url = Url();
    request.Body = RequestBody;
    request.Headers.Add("Authorization", "Bearer tok_8c1d0a5e7b9f4c2d");
    request.Headers.Add("Content-Type", "application/json; charset=utf-8");
    for (auto _ : state) {
        for (int i = 0; i < FreshRoundTrips; ++i) {
            HttpClient client(options);
            auto result = client.Send(request);
            if (!result.Ok() || result.Value->Body.size() != Answer.size()) {
                state.SkipWithError("a request failed");
                return;
            }
        }
    }
}
BENCHMARK(VeridaneFreshClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void LibcurlFreshHandle(benchmark::State& state) {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    std::string url = Url(), ca = Certs + "/ca.pem", body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer tok_8c1d0a5e7b9f4c2d");
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    for (auto _ : state) {
        for (int i = 0; i < FreshRoundTrips; ++i) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_SHARE, share);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(curl, CURLOPT_USERAGENT, "Veridane-Windows/1.0.1");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, RequestBody.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(RequestBody.size()));
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            body.clear();
            bool ok = curl_easy_perform(curl) == CURLE_OK && body.size() == Answer.size();
            curl_easy_cleanup(curl);
            if (!ok) {
                state.SkipWithError("a request failed");
                break;
            }
        }
    }
    curl_slist_free_all(headers);
    curl_share_cleanup(share);
}
BENCHMARK(LibcurlFreshHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up while the server writes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TheServer();
    int rc = Veridane::Bench::RunWithRatios(argc, argv,
                                            {{"HTTPS heartbeat x1000, one pooled connection (native)",
                                              "VeridaneClient/real_time", "Libcurl/real_time", "ms", "<= 1.5x libcurl"},
                                             {"HTTPS heartbeat x100, a fresh client each (native)",
                                              "VeridaneFreshClient/real_time", "LibcurlFreshHandle/real_time", "ms",
                                              "<= 1.5x libcurl"}});
    curl_global_cleanup();
    return rc;
}
