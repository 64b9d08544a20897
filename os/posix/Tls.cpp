#include "os/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "os/Resolver.h"

namespace Veridane::Os {

namespace {

// The latest session of each server name, so that a new connection (a new client's) resumes
// it instead of a full handshake. Keyed by the name the certificate was checked for.
class SessionCache {
public:
    static constexpr std::size_t MaxNames = 64;

    void Store(const std::string& host, SSL_SESSION* session) {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(host);
        if (found != sessions_.end()) {
            SSL_SESSION_free(found->second);
            found->second = session;
            return;
        }
        if (sessions_.size() >= MaxNames) {
            SSL_SESSION_free(sessions_.begin()->second);
            sessions_.erase(sessions_.begin());
        }
        sessions_.emplace(host, session);
    }

    void Forget(const std::string& host) {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(host);
        if (found == sessions_.end()) return;
        SSL_SESSION_free(found->second);
        sessions_.erase(found);
    }

    // Offers the name's session to `ssl`, when there is one.
    void Offer(const std::string& host, SSL* ssl) {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(host);
        if (found != sessions_.end() && SSL_SESSION_is_resumable(found->second)) SSL_set_session(ssl, found->second);
    }

private:
    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

SessionCache& Sessions() {
    static SessionCache* cache = new SessionCache;  // lives as long as the process
    return *cache;
}

// Where a connection's server name is kept for the new-session callback.
int HostIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int RememberSession(SSL* ssl, SSL_SESSION* session) {
    auto* host = static_cast<const std::string*>(SSL_get_ex_data(ssl, HostIndex()));
    if (!host) return 0;
    Sessions().Store(*host, session);
    return 1;  // the cache keeps the reference
}

// One context for the process: TLS 1.2 or later, peers verified against the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured, which is how tests trust their own CA).
SSL_CTX* Context() {
    static SSL_CTX* context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) throw std::runtime_error("OpenSSL could not create a TLS context");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // A peer that closes without close_notify ends the stream; the HTTP framing above
        // still catches a truncated answer.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        // Sessions are kept by SessionCache, not OpenSSL's own client cache, which never offers them.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, RememberSession);
        return ctx;
    }();
    return context;
}

// A resumed session carries the verdict of its first handshake: the certificate it remembers is
// checked again, chain and name, against the trusted roots as they are now.
std::optional<NetError> Revalidate(SSL* ssl, const std::string& host) {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (!leaf) return NetError{NetErrorKind::CertificateRejected, "The server's certificate was rejected: the resumed session has none."};
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!check || X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(Context()), leaf, SSL_get_peer_cert_chain(ssl)) != 1)
        return NetError{NetErrorKind::TlsFailed, "OpenSSL could not check the resumed session's certificate"};
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (IpAddress::Parse(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (X509_verify_cert(check.get()) == 1) return std::nullopt;
    int verify = X509_STORE_CTX_get_error(check.get());
    return NetError{NetErrorKind::CertificateRejected,
                    std::string("The server's certificate was rejected: ") + X509_verify_cert_error_string(verify), verify};
}

std::string OpenSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "TLS failure" : text;
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// TLS over any byte stream: OpenSSL reads and writes two memory buffers, which this class
// moves to and from the inner stream under the caller's deadline.
class TlsStream final : public ByteStream {
public:
    explicit TlsStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)), ssl_(SSL_new(Context())) {
        if (!ssl_) throw std::runtime_error("OpenSSL could not create a TLS session");
        input_ = BIO_new(BIO_s_mem());
        output_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(input_, -1);
        SSL_set_bio(ssl_.get(), input_, output_);
        SSL_set_connect_state(ssl_.get());
    }

    // OpenSSL gives up the session of a connection freed without a shutdown; one that ended
    // without a failure keeps it, for the next connection to resume.
    ~TlsStream() override {
        if (healthy_) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }

    std::optional<NetError> Handshake(const std::string& host, const Base::Deadline& deadline) {
        host_ = host;
        SSL_set_ex_data(ssl_.get(), HostIndex(), &host_);
        Sessions().Offer(host_, ssl_.get());
        if (IpAddress::Parse(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        auto result = Drive([&] { return SSL_do_handshake(ssl_.get()); }, deadline);
        if (result.Error) return result.Error;
        if (result.Bytes == 0) return NetError{NetErrorKind::TlsFailed, "The server closed the connection during the TLS handshake."};
        if (SSL_session_reused(ssl_.get())) {
            if (auto refused = Revalidate(ssl_.get(), host_)) {
                // A session whose certificate no longer passes is not offered again.
                Sessions().Forget(host_);
                return refused;
            }
        }
        healthy_ = true;
        return std::nullopt;
    }

    IoResult Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        if (ended_ || buffer.empty()) return {0, std::nullopt};
        int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        auto result = Drive([&] { return SSL_read(ssl_.get(), buffer.data(), size); }, deadline);
        if (result.Ok() && result.Bytes == 0) ended_ = true;
        return result;
    }

    IoResult Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            int size = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
            auto result = Drive([&] { return SSL_write(ssl_.get(), bytes.data() + done, size); }, deadline);
            if (result.Error) return {done, result.Error};
            if (result.Bytes == 0) return {done, NetError{NetErrorKind::Reset, "The server closed the TLS connection."}};
            done += result.Bytes;
        }
        return {done, std::nullopt};
    }

private:
    // Runs one OpenSSL operation to completion, feeding it from and draining it to the inner
    // stream. Bytes is the operation's positive result, or 0 at the peer's orderly close.
    template <class Operation>
    IoResult Drive(Operation operation, const Base::Deadline& deadline) {
        for (;;) {
            ERR_clear_error();
            int rc = operation();
            int error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
            if (auto flushed = Flush(deadline)) return {0, flushed};
            switch (error) {
                case SSL_ERROR_NONE: return {static_cast<std::size_t>(rc), std::nullopt};
                case SSL_ERROR_ZERO_RETURN: return {0, std::nullopt};
                case SSL_ERROR_WANT_WRITE: continue;
                case SSL_ERROR_WANT_READ:
                    if (auto filled = Fill(deadline)) return {0, filled};
                    continue;
                default:
                    healthy_ = false;
                    return {0, Failure()};
            }
        }
    }

    NetError Failure() {
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return {NetErrorKind::CertificateRejected,
                    std::string("The server's certificate was rejected: ") + X509_verify_cert_error_string(verify),
                    static_cast<int>(verify)};
        }
        return {NetErrorKind::TlsFailed, OpenSslErrors()};
    }

    std::optional<NetError> Flush(const Base::Deadline& deadline) {
        while (BIO_ctrl_pending(output_) > 0) {
            int n = BIO_read(output_, scratch_.data(), static_cast<int>(scratch_.size()));
            if (n <= 0) break;
            auto written = inner_->Write(std::span<const char>(scratch_.data(), static_cast<std::size_t>(n)), deadline);
            if (written.Error) return written.Error;
        }
        return std::nullopt;
    }

    std::optional<NetError> Fill(const Base::Deadline& deadline) {
        auto read = inner_->Read(scratch_, deadline);
        if (read.Error) return read.Error;
        if (read.Bytes == 0) {
            BIO_set_mem_eof_return(input_, 0);
            return std::nullopt;
        }
        BIO_write(input_, scratch_.data(), static_cast<int>(read.Bytes));
        return std::nullopt;
    }

    std::unique_ptr<ByteStream> inner_;
    std::string host_;  // before ssl_, which refers to it until it is freed
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* input_ = nullptr;   // owned by ssl_
    BIO* output_ = nullptr;  // owned by ssl_
    std::array<char, 16 * 1024 + 512> scratch_;
    bool ended_ = false;
    bool healthy_ = false;  // the handshake passed and no TLS failure followed
};

}  // namespace

ConnectResult Tls::Handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                             const Base::Deadline& deadline) {
    auto tls = std::make_unique<TlsStream>(std::move(stream));
    if (auto error = tls->Handshake(host, deadline)) return {nullptr, *error};
    return {std::move(tls), {}};
}

std::string Tls::Offered() { return "TLS 1.3 and 1.2"; }

}  // namespace Veridane::Os
