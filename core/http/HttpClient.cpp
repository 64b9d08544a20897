/*
 * Implements an HTTP/1.1 client. Send and Open build one Deadline from the caller's stop token,
 * the client's shutdown token and the request timeout. Impl::Open checks the request, merges
 * headers and follows redirects. Exchange takes a pooled connection or calls Connect, which
 * handles TCP, an optional CONNECT tunnel and TLS. It then writes the request and parses the
 * answer's head. The resulting Source streams the body through the parser and ContentDecoder, and
 * gives the connection back to the pool once the answer has ended cleanly. Cookies are stored from
 * every answer, redirects included.
 */
#include "core/http/HttpClient.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/HttpUrl.h"
#include "base/Utf8.h"
#include "core/http/ConnectionPool.h"
#include "core/http/ContentDecoder.h"
#include "core/http/CookieJar.h"
#include "core/http/HttpResponseParser.h"
#include "os/Clock.h"
#include "os/Tls.h"

namespace Veridane::Http {

namespace {

// Used as the size of each socket read, the Drain scratch buffer and the chunk cap in Send.
constexpr std::size_t ReadSize = 16 * 1024;
// The body of a redirect is read past up to this much so its connection can be reused.
constexpr std::size_t RedirectDrainLimit = 64 * 1024;

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

bool IsFieldValue(std::string_view text) {
    // CR, LF and NUL are refused, so a value can never end its line and start another header.
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Header fields the client writes itself from the URL, the body, the pool and the jar.
constexpr std::array<const char*, 6> ClientOwned = {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                                    "Accept-Encoding", "Cookie"};

// 300 and 304 are not treated as redirects; an answer with either status comes back as is.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

HttpError Error(HttpErrorKind kind, std::string message, int code = 0) { return {kind, std::move(message), code}; }

// A failure of reading or writing an open connection.
HttpError FromExchange(const Os::NetError& e) {
    switch (e.Kind) {
        case Os::NetErrorKind::TimedOut: return Error(HttpErrorKind::TimedOut, "The server did not answer in time.");
        case Os::NetErrorKind::Stopped: return Error(HttpErrorKind::Cancelled, "The request was cancelled.");
        default: return Error(HttpErrorKind::ConnectionLost, "The connection failed: " + e.Message, e.Code);
    }
}

// A failure of opening a connection (TCP, proxy tunnel or TLS).
HttpError FromConnect(const Os::NetError& e, const Base::Deadline& connectDeadline) {
    using K = Os::NetErrorKind;
    // A stopped deadline turns any failure into a cancellation, except host-not-found. That case
    // goes on to the time-out check and otherwise keeps its own kind.
    if (e.Kind == K::Stopped || (connectDeadline.Stopped() && e.Kind != K::HostNotFound))
        return Error(HttpErrorKind::Cancelled, "The request was cancelled.");
    // Once the connect deadline has expired, any failure is reported as a time-out, even one the
    // OS gave as something else.
    if (e.Kind == K::TimedOut || connectDeadline.Expired())
        return Error(HttpErrorKind::TimedOut, "The connection was not established in time.", e.Code);
    switch (e.Kind) {
        case K::HostNotFound: return Error(HttpErrorKind::HostNotFound, e.Message, e.Code);
        case K::TlsFailed: return Error(HttpErrorKind::TlsFailed, e.Message, e.Code);
        case K::CertificateRejected: return Error(HttpErrorKind::CertificateRejected, e.Message, e.Code);
        default: return Error(HttpErrorKind::ConnectFailed, e.Message, e.Code);
    }
}

// A reused connection the server closed while idle fails before any byte of the answer; the
// request then goes once more on a new connection.
bool Stale(const Os::NetError& e) {
    // Time-outs and stops are never retried, because the deadline's budget or the caller's wish is
    // already spent.
    return e.Kind != Os::NetErrorKind::TimedOut && e.Kind != Os::NetErrorKind::Stopped;
}

}  // namespace

// The answer's body, read from the connection that carried it.
class HttpBodyStream::Source {
public:
    // Holds the pool through a shared_ptr, so Release always has a pool to call Give on, even
    // after the client itself is gone.
    Source(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<HttpConnection> connection, HttpResponseParser parser,
           ContentDecoder::Coding coding)
        : pool_(std::move(pool)), connection_(std::move(connection)), parser_(std::move(parser)), decoder_(coding) {}

    const HttpResponseParser& Head() const { return parser_; }
    std::stop_token ShutdownToken() const { return pool_->ShutdownToken(); }

    HttpResult<std::size_t> Read(std::span<char> out, const Base::Deadline& deadline) {
        // A failure is sticky: every later Read returns the same error.
        if (failed_) return {std::nullopt, error_};
        // Once the body has ended cleanly, each further Read returns 0.
        if (!connection_ && finished_) return {0, {}};
        // Bytes already buffered do not outrun a cancellation or the client's shutdown.
        if (deadline.Stopped()) return Fail(Error(HttpErrorKind::Cancelled, "The request was cancelled."));
        for (;;) {
            auto pulled = decoder_.Pull(out);
            if (!pulled.Ok()) return Fail(pulled.Error);
            // An empty `out` returns 0 at once without reading the connection.
            if (*pulled.Value > 0 || out.empty()) return pulled;
            // The body ends only when the parser is complete and the decoder has nothing more.
            // Finish then confirms that the coded stream itself ended.
            if (parser_.Current() == HttpResponseParser::State::Complete) {
                if (auto error = decoder_.Finish()) return Fail(*error);
                finished_ = true;
                Release();
                return {0, {}};
            }
            if (auto error = Advance(deadline)) return Fail(*error);
        }
    }

private:
    // Feeds the parser more bytes of the connection.
    std::optional<HttpError> Advance(const Base::Deadline& deadline) {
        // Bytes already buffered in Pending, such as body bytes that arrived with the head, are
        // fed before any new socket read.
        std::string& pending = connection_->Pending;
        if (pending.empty()) {
            pending.resize(ReadSize);
            auto read = connection_->Stream->Read(pending, deadline);
            pending.resize(read.Error ? 0 : read.Bytes);
            if (read.Error) return FromExchange(*read.Error);
            if (read.Bytes == 0) {
                // At end of stream, End lets the parser decide whether the body is complete or cut
                // short.
                parser_.End();
                if (parser_.Current() == HttpResponseParser::State::Failed) return parser_.Error();
                return std::nullopt;
            }
        }
        raw_.clear();
        // Feed consumes part of Pending and puts body bytes in raw_. Anything left over after a
        // complete answer stays in Pending, and Release then keeps the connection out of the pool.
        std::size_t used = parser_.Feed(pending, raw_);
        pending.erase(0, used);
        if (parser_.Current() == HttpResponseParser::State::Failed) return parser_.Error();
        decoder_.Push(raw_);
        return std::nullopt;
    }

    HttpResult<std::size_t> Fail(HttpError error) {
        failed_ = true;
        error_ = std::move(error);
        // A failed connection is dropped here and is never pooled.
        connection_.reset();
        return {std::nullopt, error_};
    }

    // A cleanly ended answer gives its connection back, unless the server said it closes it
    // or sent bytes nobody asked for.
    void Release() {
        if (parser_.KeepAlive() && connection_->Pending.empty()) pool_->Give(std::move(connection_));
        // Covers the case where Give did not take the connection: it is then closed here.
        connection_.reset();
    }

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<HttpConnection> connection_;
    HttpResponseParser parser_;
    ContentDecoder decoder_;
    std::string raw_;
    bool finished_ = false;
    bool failed_ = false;
    HttpError error_;
};

HttpBodyStream::HttpBodyStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

HttpBodyStream::~HttpBodyStream() = default;

HttpResult<std::size_t> HttpBodyStream::Read(std::span<char> buffer, const Base::Deadline& deadline) {
    // Links the caller's token with the client's shutdown, so Shutdown also stops a body stream
    // that is still being read.
    Base::LinkedStop stop{deadline.Token(), source_->ShutdownToken()};
    return source_->Read(buffer, deadline.WithToken(stop.Token()));
}

class HttpClient::Impl {
public:
    explicit Impl(HttpClientOptions options)
        : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_.ConnectionLifetime)) {}

    struct Opened {
        std::string Url;
        std::unique_ptr<HttpBodyStream::Source> Body;
    };

    const HttpClientOptions& Options() const { return options_; }
    ConnectionPool& Pool() { return *pool_; }
    CookieJar& Cookies() { return cookies_; }

    // Sends the request and follows redirects up to the final answer's header block.
    HttpResult<Opened> Open(const HttpRequest& request, const Base::Deadline& deadline) {
        // After Shutdown, new requests are refused before any URL work.
        if (pool_->ShutdownToken().stop_requested()) return {std::nullopt, Error(HttpErrorKind::Cancelled, "The client was shut down.")};
        auto url = Base::HttpUrl::Parse(request.Url);
        if (!url) return {std::nullopt, Error(HttpErrorKind::InvalidRequest, "The URL is not an absolute http or https URL.")};
        if (!IsToken(request.Method)) return {std::nullopt, Error(HttpErrorKind::InvalidRequest, "The request method is malformed.")};

        HttpHeaders headers;
        // A default header is used only when the request lacks that name. The request's own fields
        // follow, all fields are validated, and then client-owned names are removed. A caller's
        // Host or Cookie is therefore replaced by the client's own.
        for (const auto& [name, value] : options_.DefaultHeaders.Fields())
            if (!request.Headers.Has(name)) headers.Add(name, value);
        for (const auto& [name, value] : request.Headers.Fields()) headers.Add(name, value);
        for (const auto& [name, value] : headers.Fields())
            if (!IsToken(name) || !IsFieldValue(value))
                return {std::nullopt, Error(HttpErrorKind::InvalidRequest, "The request header \"" + name + "\" is malformed.")};
        for (auto own : ClientOwned) headers.Remove(own);

        std::string method = request.Method;
        // Copied because a redirect may switch the method to GET and drop the body.
        std::optional<std::string> body = request.Body;
        // Fixed at the first URL. Authorization is removed at the first hop to a different origin
        // and stays removed for all later hops.
        const Base::HttpUrl origin = *url;
        for (int redirects = 0;; ++redirects) {
            auto exchanged = Exchange(*url, method, headers, body, deadline);
            if (!exchanged.Ok()) return {std::nullopt, exchanged.Error};
            auto& source = *exchanged.Value;
            const auto& head = source->Head();
            // Cookies from each hop are stored before deciding whether to follow it, so the next
            // hop can already send them.
            cookies_.Store(*url, head.Headers(), Os::Clock::UtcNow());

            auto location = head.Headers().Get("Location");
            // A relative Location is resolved against the current URL. A missing Location or a
            // non-redirect status leaves `next` empty.
            std::optional<Base::HttpUrl> next = IsRedirect(head.Status()) && location ? url->Resolve(*location) : std::nullopt;
            // A redirect that is not followed (to something this client cannot use, from https
            // to http, or past the limit) is an answer received: it is the answer itself.
            if (!next || redirects >= options_.MaxRedirects || (url->Secure() && !next->Secure()))
                return {Opened{url->ToString(), std::move(source)}, {}};
            // Reading past the redirect's body lets its connection return to the pool. The read's
            // outcome does not matter, because the redirect is followed either way.
            Drain(*source, deadline);
            int status = head.Status();
            // 303 turns every method except HEAD into GET. 301 and 302 change only POST. 307 and
            // 308 keep the method and the body.
            if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
                headers.Remove("Content-Type");
            }
            // Credentials meant for one origin never follow the request to another.
            if (!next->SameOrigin(origin)) headers.Remove("Authorization");
            url = std::move(next);
        }
    }

private:
    // Stops at end, on error, or once more than RedirectDrainLimit has been read. The last read
    // may carry the total past the limit by up to one ReadSize. A body not read to its end leaves
    // the connection unpooled, and it closes when the Source is destroyed.
    static void Drain(HttpBodyStream::Source& source, const Base::Deadline& deadline) {
        std::array<char, ReadSize> scratch;
        std::size_t total = 0;
        while (total <= RedirectDrainLimit) {
            auto read = source.Read(scratch, deadline);
            if (!read.Ok() || *read.Value == 0) return;
            total += *read.Value;
        }
    }

    std::optional<Os::ProxyEndpoint> ProxyFor(const Base::HttpUrl& url) {
        // A FindProxy hook bypasses both the cache and the system lookup.
        if (options_.FindProxy) return options_.FindProxy(url.ToString());
        if (!options_.UseSystemProxy) return std::nullopt;
        // Cached per scheme and authority, "no proxy" included, so the system is asked once per
        // origin for the client's lifetime.
        std::string key = url.Scheme + "://" + url.Authority() + "/";
        std::lock_guard lock(proxyMutex_);
        auto it = proxies_.find(key);
        if (it == proxies_.end()) it = proxies_.emplace(key, Os::Proxy::ForUrl(key)).first;
        return it->second;
    }

    std::string Serialize(const Base::HttpUrl& url, bool absoluteForm, const std::string& method, const HttpHeaders& headers,
                          const std::optional<std::string>& body) {
        std::string out;
        out.reserve(256 + (body ? body->size() : 0));
        out += method;
        out += ' ';
        // Absolute form is used only for plain http through a proxy. https through a proxy is
        // tunnelled and uses the origin-form target.
        out += absoluteForm ? url.ToString() : url.Target;
        out += " HTTP/1.1\r\nHost: ";
        out += url.Authority();
        out += "\r\n";
        for (const auto& [name, value] : headers.Fields()) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        // Compression is advertised only when the client will decode it. This matches the coding
        // check in Exchange.
        if (options_.DecodeContent) out += "Accept-Encoding: gzip, deflate\r\n";
        // The Cookie header is built when the request is serialised, which happens once per hop,
        // before any retry.
        if (auto cookie = cookies_.HeaderFor(url, Os::Clock::UtcNow())) {
            out += "Cookie: ";
            out += *cookie;
            out += "\r\n";
        }
        // POST, PUT and PATCH always carry a Content-Length, which is 0 without a body. Any other
        // method sends one only when it has a body.
        if (body || method == "POST" || method == "PUT" || method == "PATCH") {
            out += "Content-Length: ";
            out += std::to_string(body ? body->size() : 0);
            out += "\r\n";
        }
        out += "\r\n";
        if (body) out += *body;
        return out;
    }

    HttpResult<std::unique_ptr<HttpBodyStream::Source>> Exchange(const Base::HttpUrl& url, const std::string& method,
                                                                  const HttpHeaders& headers,
                                                                  const std::optional<std::string>& body,
                                                                  const Base::Deadline& deadline) {
        auto proxy = ProxyFor(url);
        // The proxy is part of the key, so direct and proxied connections to one origin are never
        // mixed. Connect stores the same key on the connection.
        std::string key = url.Scheme + "://" + url.Authority();
        if (proxy) key += " via " + proxy->Host + ":" + std::to_string(proxy->Port);
        // Serialised once, so a retry resends exactly the same bytes.
        std::string wire = Serialize(url, proxy && !url.Secure(), method, headers, body);

        for (int attempt = 0;; ++attempt) {
            auto connection = pool_->Take(key);
            // Only a pooled connection on the first attempt may be retried. A failure on a fresh
            // connection, or on a second pooled one, is reported as is.
            bool mayRetry = connection && attempt == 0;
            if (!connection) {
                auto made = Connect(url, proxy, key, deadline);
                if (!made.Ok()) return {std::nullopt, made.Error};
                connection = std::move(*made.Value);
            }
            auto written = connection->Stream->Write(wire, deadline);
            if (written.Error) {
                if (mayRetry && Stale(*written.Error)) continue;
                return {std::nullopt, FromExchange(*written.Error)};
            }
            // A HEAD request tells the parser that no body follows the head.
            HttpResponseParser parser(options_.MaxHeaderBytes, method == "HEAD");
            bool retry = false;
            std::string none;
            while (parser.Current() == HttpResponseParser::State::Head) {
                std::string& pending = connection->Pending;
                if (pending.empty()) {
                    pending.resize(ReadSize);
                    auto read = connection->Stream->Read(pending, deadline);
                    pending.resize(read.Error ? 0 : read.Bytes);
                    if (read.Error || read.Bytes == 0) {
                        // A retry happens only if no byte of the answer arrived and the failure
                        // was end of stream or a stale-connection error.
                        if (mayRetry && !parser.Started() && (!read.Error || Stale(*read.Error))) {
                            retry = true;
                            break;
                        }
                        if (read.Error) return {std::nullopt, FromExchange(*read.Error)};
                        // End of stream part-way through the head: End lets the parser mark the
                        // answer Failed or settle its state.
                        parser.End();
                        break;
                    }
                }
                pending.erase(0, parser.Feed(pending, none));
            }
            if (retry) continue;
            if (parser.Current() == HttpResponseParser::State::Failed) return {std::nullopt, parser.Error()};
            // A client that asked for no coding takes the body as it comes.
            auto coding = options_.DecodeContent ? ContentDecoder::FromHeader(parser.Headers().Get("Content-Encoding"))
                                                 : ContentDecoder::Coding::Identity;
            // An answer in an unknown coding fails the whole request, rather than handing back a
            // body that cannot be read.
            if (!coding) return {std::nullopt, Error(HttpErrorKind::ProtocolError, "The answer uses a content coding this client did not ask for.")};
            return {std::make_unique<HttpBodyStream::Source>(pool_, std::move(connection), std::move(parser), *coding), {}};
        }
    }

    HttpResult<std::unique_ptr<HttpConnection>> Connect(const Base::HttpUrl& url, const std::optional<Os::ProxyEndpoint>& proxy,
                                                        const std::string& key, const Base::Deadline& deadline) {
        // One budget, capped by ConnectTimeout, covers TCP, the proxy tunnel and the TLS handshake
        // together.
        Base::Deadline connectDeadline = deadline.Within(options_.ConnectTimeout);
        const std::string& host = proxy ? proxy->Host : url.Host;
        std::uint16_t port = proxy ? proxy->Port : url.Port;
        // An options_.Connect hook replaces the OS TCP connect.
        Os::ConnectResult connected = options_.Connect ? options_.Connect(host, port, connectDeadline)
                                                             : Os::Tcp::Connect(host, port, connectDeadline);
        if (!connected.Ok()) return {std::nullopt, FromConnect(connected.Error, connectDeadline)};
        std::unique_ptr<Os::ByteStream> stream = std::move(connected.Stream);
        // A tunnel is built only for https through a proxy.
        if (proxy && url.Secure()) {
            if (auto error = Tunnel(*stream, url, connectDeadline)) return {std::nullopt, *error};
        }
        if (url.Secure()) {
            // The handshake uses the URL's host even through a proxy, so the certificate is
            // checked against the origin, not the proxy.
            auto secured = Os::Tls::Handshake(std::move(stream), url.Host, connectDeadline);
            if (!secured.Ok()) return {std::nullopt, FromConnect(secured.Error, connectDeadline)};
            stream = std::move(secured.Stream);
        }
        auto connection = std::make_unique<HttpConnection>();
        connection->Stream = std::move(stream);
        // The pool's lifetime for this connection counts from this moment.
        connection->Opened = Base::Deadline::Clock::now();
        connection->Key = key;
        return {std::move(connection), {}};
    }

    // Asks the proxy for a tunnel to the URL's host; TLS then runs through it end to end.
    std::optional<HttpError> Tunnel(Os::ByteStream& stream, const Base::HttpUrl& url, const Base::Deadline& deadline) {
        // An IPv6 host is bracketed: host "::1" on port 8443 gives "[::1]:8443".
        std::string authority = (url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host) + ":" +
                                std::to_string(url.Port);
        std::string wire = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        // Of the default headers, only User-Agent goes to the proxy.
        if (auto agent = options_.DefaultHeaders.Get("User-Agent")) wire += "User-Agent: " + *agent + "\r\n";
        wire += "\r\n";
        auto written = stream.Write(wire, deadline);
        if (written.Error) return FromConnect(*written.Error, deadline);
        // Parsed as a body-less answer, so the parser stops after the proxy's head.
        HttpResponseParser parser(options_.MaxHeaderBytes, true);
        std::array<char, 1> byte;
        std::string none;
        // One byte at a time: nothing after the proxy's header block may be swallowed.
        while (parser.Current() == HttpResponseParser::State::Head) {
            auto read = stream.Read(byte, deadline);
            if (read.Error) return FromConnect(*read.Error, deadline);
            if (read.Bytes == 0) {
                parser.End();
                break;
            }
            parser.Feed(std::string_view(byte.data(), 1), none);
        }
        if (parser.Current() == HttpResponseParser::State::Failed)
            return Error(HttpErrorKind::ConnectFailed, "The proxy's answer was malformed: " + parser.Error().Message);
        // Any status outside 2xx counts as a refusal, including a proxy's own redirect or an
        // authentication demand.
        if (parser.Status() < 200 || parser.Status() > 299)
            return Error(HttpErrorKind::ConnectFailed, "The proxy refused the tunnel: HTTP " + std::to_string(parser.Status()) + ".");
        return std::nullopt;
    }

    HttpClientOptions options_;
    std::shared_ptr<ConnectionPool> pool_;
    CookieJar cookies_;
    std::mutex proxyMutex_;
    std::map<std::string, std::optional<Os::ProxyEndpoint>> proxies_;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destruction shuts the pool down, which stops any body stream still being read through its token.
HttpClient::~HttpClient() { Shutdown(); }

void HttpClient::Shutdown() { impl_->Pool().Shutdown(); }

std::size_t HttpClient::PooledConnections() const { return impl_->Pool().Count(); }

CookieJar& HttpClient::Cookies() { return impl_->Cookies(); }

const HttpClientOptions& HttpClient::Options() const { return impl_->Options(); }

HttpResult<HttpResponse> HttpClient::Send(const HttpRequest& request, std::stop_token stop) {
    Base::LinkedStop linked{stop, impl_->Pool().ShutdownToken()};
    // A per-request Timeout overrides the default. One deadline spans connecting, every redirect
    // and the whole body.
    Base::Deadline deadline(linked.Token(), request.Timeout.value_or(impl_->Options().RequestTimeout));
    auto opened = impl_->Open(request, deadline);
    if (!opened.Ok()) return {std::nullopt, opened.Error};
    auto& source = *opened.Value->Body;
    std::uint64_t limit = request.MaxBodyBytes.value_or(impl_->Options().MaxBodyBytes);
    HttpResponse response;
    response.Status = source.Head().Status();
    response.Reason = source.Head().Reason();
    response.Headers = source.Head().Headers();
    response.Url = std::move(opened.Value->Url);
    std::string& body = response.Body;
    for (;;) {
        std::size_t have = body.size();
        // One byte past the cap is enough to know the body is too large.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ReadSize, limit - std::min<std::uint64_t>(limit, have) + 1));
        body.resize(have + want);
        auto read = source.Read(std::span<char>(body.data() + have, want), deadline);
        // Shrinks the body to what was actually read, so a failed read leaves no filler bytes
        // behind.
        body.resize(have + (read.Ok() ? *read.Value : 0));
        if (!read.Ok()) return {std::nullopt, read.Error};
        if (*read.Value == 0) break;
        if (body.size() > limit) return {std::nullopt, Error(HttpErrorKind::TooLarge, "The answer's body is too large.")};
    }
    return {std::move(response), {}};
}

HttpResult<HttpStreamedResponse> HttpClient::Open(const HttpRequest& request, std::stop_token stop) {
    Base::LinkedStop linked{stop, impl_->Pool().ShutdownToken()};
    Base::Deadline deadline(linked.Token(), request.Timeout.value_or(impl_->Options().RequestTimeout));
    auto opened = impl_->Open(request, deadline);
    if (!opened.Ok()) return {std::nullopt, opened.Error};
    auto& source = opened.Value->Body;
    HttpStreamedResponse response;
    response.Status = source->Head().Status();
    response.Reason = source->Head().Reason();
    response.Headers = source->Head().Headers();
    response.Url = std::move(opened.Value->Url);
    // The Content-Length is passed on only when the body comes through uncoded, because a decoded
    // body's length differs from the header's.
    if (!impl_->Options().DecodeContent || !response.Headers.Has("Content-Encoding") ||
        ContentDecoder::FromHeader(response.Headers.Get("Content-Encoding")) == ContentDecoder::Coding::Identity)
        response.ContentLength = source->Head().ContentLength();
    // The caller owns the stream from here. The connection returns to the pool only if the caller
    // reads the body to its clean end.
    response.Body = std::make_unique<HttpBodyStream>(std::move(source));
    return {std::move(response), {}};
}

}  // namespace Veridane::Http
