#include "os/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "os/Resolver.h"

namespace Veridane::Platform {

namespace {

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
        return ctx;
    }();
    return context;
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

    std::optional<NetError> Handshake(const std::string& host, const Core::Deadline& deadline) {
        if (IpAddress::Parse(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        auto result = Drive([&] { return SSL_do_handshake(ssl_.get()); }, deadline);
        if (result.Error) return result.Error;
        if (result.Bytes == 0) return NetError{NetErrorKind::TlsFailed, "The server closed the connection during the TLS handshake."};
        return std::nullopt;
    }

    IoResult Read(std::span<char> buffer, const Core::Deadline& deadline) override {
        if (ended_ || buffer.empty()) return {0, std::nullopt};
        int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        auto result = Drive([&] { return SSL_read(ssl_.get(), buffer.data(), size); }, deadline);
        if (result.Ok() && result.Bytes == 0) ended_ = true;
        return result;
    }

    IoResult Write(std::span<const char> bytes, const Core::Deadline& deadline) override {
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
    IoResult Drive(Operation operation, const Core::Deadline& deadline) {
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
                default: return {0, Failure()};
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

    std::optional<NetError> Flush(const Core::Deadline& deadline) {
        while (BIO_ctrl_pending(output_) > 0) {
            int n = BIO_read(output_, scratch_.data(), static_cast<int>(scratch_.size()));
            if (n <= 0) break;
            auto written = inner_->Write(std::span<const char>(scratch_.data(), static_cast<std::size_t>(n)), deadline);
            if (written.Error) return written.Error;
        }
        return std::nullopt;
    }

    std::optional<NetError> Fill(const Core::Deadline& deadline) {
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
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* input_ = nullptr;   // owned by ssl_
    BIO* output_ = nullptr;  // owned by ssl_
    std::array<char, 16 * 1024 + 512> scratch_;
    bool ended_ = false;
};

}  // namespace

ConnectResult Tls::Handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                             const Core::Deadline& deadline) {
    auto tls = std::make_unique<TlsStream>(std::move(stream));
    if (auto error = tls->Handshake(host, deadline)) return {nullptr, *error};
    return {std::move(tls), {}};
}

}  // namespace Veridane::Platform
