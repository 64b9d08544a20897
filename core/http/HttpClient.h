#pragma once
// The program's HTTP/1.1 client: TLS over a replaceable connect step, a keep-alive pool,
// redirects, cookies, gzip and deflate decoding, and caps on what an answer may make it hold.
// One client is safe for concurrent requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/Sync.h"
#include "core/http/HttpHeaders.h"
#include "os/Proxy.h"
#include "os/Tcp.h"

namespace Veridane::Http {

class CookieJar;

enum class HttpErrorKind {
    TimedOut,          // the request time-out or the connect time-out passed
    Cancelled,         // the caller's stop token fired, or the client was shut down
    HostNotFound,      // the host name does not resolve
    ConnectFailed,     // refused, unreachable, or the proxy would not open a tunnel
    TlsFailed,         // the TLS handshake failed
    CertificateRejected,  // the server's certificate does not validate for the URL's host
    ConnectionLost,    // the connection was reset or closed before the answer was complete
    ProtocolError,     // a malformed status line, header block, chunk or content coding
    TooLarge,          // the header block or the decoded body exceeds its cap
    InvalidRequest,    // the request's URL is not an absolute http(s) URL, or a header is malformed
};

struct HttpError {
    HttpErrorKind Kind = HttpErrorKind::ProtocolError;
    std::string Message;
    int Code = 0;  // the system's error code behind a transport failure, when there was one
};

template <class T>
struct HttpResult {
    std::optional<T> Value;  // set on success
    HttpError Error;         // meaningful when Value is empty
    bool Ok() const { return Value.has_value(); }
};

struct HttpRequest {
    std::string Method = "GET";
    std::string Url;  // absolute http or https URL
    // Sent after the client's default headers; a name set here replaces the default.
    // Host, Content-Length, Connection, Accept-Encoding and Cookie are the client's own.
    HttpHeaders Headers;
    std::optional<std::string> Body;
    // Overrides the client's request time-out (from sending to the end of the body; for
    // Open, to the end of the header block).
    std::optional<std::chrono::milliseconds> Timeout;
    // Overrides the client's cap on the decoded body (Send only).
    std::optional<std::uint64_t> MaxBodyBytes;
};

struct HttpResponse {
    int Status = 0;
    std::string Reason;
    HttpHeaders Headers;
    std::string Body;  // after content decoding
    std::string Url;   // the URL that gave this answer, after redirects
};

// The body of an answer opened with HttpClient::Open. Reading it to its end gives the
// connection back to the pool; dropping it earlier closes the connection.
class HttpBodyStream {
public:
    class Source;
    explicit HttpBodyStream(std::unique_ptr<Source> source);
    ~HttpBodyStream();
    HttpBodyStream(const HttpBodyStream&) = delete;
    HttpBodyStream& operator=(const HttpBodyStream&) = delete;

    // Up to buffer.size() decoded bytes; 0 at the end of the body. The deadline bounds this
    // call only; the client's request time-out does not apply to the body of an opened answer.
    [[nodiscard]] HttpResult<std::size_t> Read(std::span<char> buffer, const Base::Deadline& deadline);

private:
    std::unique_ptr<Source> source_;
};

struct HttpStreamedResponse {
    int Status = 0;
    std::string Reason;
    HttpHeaders Headers;
    std::string Url;
    // The declared length of the body as Read delivers it; none when the answer gave none or
    // is content-coded (the decoded length is then unknown).
    std::optional<std::uint64_t> ContentLength;
    std::unique_ptr<HttpBodyStream> Body;
};

// Opens a connected byte stream to host:port (a name or an address literal). The deadline
// carries the connect time-out and fires when the client gives the attempt up. TLS is not
// the step's business: the client does it over the returned stream, with the URL's host.
using ConnectStep =
    std::function<Os::ConnectResult(const std::string& host, std::uint16_t port, const Base::Deadline& deadline)>;

struct HttpClientOptions {
    std::chrono::milliseconds ConnectTimeout{8'000};
    std::chrono::milliseconds RequestTimeout{15'000};
    // A pooled connection is not reused once this long has passed since it was opened.
    std::chrono::milliseconds ConnectionLifetime{5 * 60'000};
    std::size_t MaxHeaderBytes = 64 * 1024;
    std::uint64_t MaxBodyBytes = 32 * 1024 * 1024;
    int MaxRedirects = 50;
    // Ask for gzip and deflate (Accept-Encoding) and decode them; off, neither is asked for and a
    // body is taken as it comes.
    bool DecodeContent = true;
    // Empty: Os::Tcp::Connect.
    ConnectStep Connect;
    // Sent with every request (User-Agent, for one).
    HttpHeaders DefaultHeaders;
    // Follow the system's proxy settings (the Windows build has them; natively there are none).
    bool UseSystemProxy = true;
    // Replaces the system's proxy settings: the proxy for a URL, none to connect directly.
    std::function<std::optional<Os::ProxyEndpoint>(const std::string& url)> FindProxy;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    // Shuts the client down.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request, follows redirects and reads the whole decoded body.
    [[nodiscard]] HttpResult<HttpResponse> Send(const HttpRequest& request, std::stop_token stop = {});
    // Sends the request, follows redirects and returns once the final answer's header block
    // has arrived; the body is read from the returned stream.
    [[nodiscard]] HttpResult<HttpStreamedResponse> Open(const HttpRequest& request, std::stop_token stop = {});

    // Cancels every request still running (each ends as Cancelled), closes the pooled
    // connections, and makes later requests end as Cancelled.
    void Shutdown();

    // Connections waiting in the pool for reuse.
    std::size_t PooledConnections() const;
    // Cookies the servers set, kept for the client's lifetime.
    CookieJar& Cookies();

    const HttpClientOptions& Options() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Veridane::Http
