/*
 * Adds TLS to a connected ByteStream through Schannel. Tls::Handshake wraps the stream in a
 * SchannelStream, which takes the process-wide credentials handle, runs the client handshake over
 * the inner stream, reads the record sizes and then checks the server's certificate itself. After
 * that, Write encrypts the data in records and Read decrypts them. Received bytes not yet
 * decrypted wait in incoming_ and decrypted bytes not yet read wait in plain_. Schannel statuses
 * become NetError values that show the status in hex.
 */
#include <windows.h>

#include <wincrypt.h>
#define SECURITY_WIN32
// SCH_CREDENTIALS, the structure that can offer TLS 1.3, and the UNICODE_STRING it uses.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "os/Resolver.h"
#include "os/Tls.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os {

namespace {

std::string Hex(unsigned long value) {
    char buffer[16];
    // Always eight hex digits after 0x; 255 gives "0x000000FF", which fits the 16-byte buffer with
    // its null.
    std::snprintf(buffer, sizeof buffer, "0x%08lX", value);
    return buffer;
}

NetError TlsError(const char* what, SECURITY_STATUS status) {
    // The status is also kept as the int code, so negative values appear for failure statuses.
    return {NetErrorKind::TlsFailed,
            std::string(what) + ": " + Windows::ErrorText(static_cast<DWORD>(status)) + " (error " + Hex(static_cast<unsigned long>(status)) + ")",
            static_cast<int>(status)};
}

NetError Rejected(const std::string& why, unsigned long code) {
    return {NetErrorKind::CertificateRejected, "The server's certificate was rejected: " + why + " (error " + Hex(code) + ")",
            static_cast<int>(code)};
}

// Deleters that let unique_ptr release Schannel and CryptoAPI objects on every return path.
struct CertContextFree {
    void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};
struct ContextBufferFree {
    void operator()(void* p) const { ::FreeContextBuffer(p); }
};

// The certificate lists the address among its IP address entries.
bool CarriesAddress(const CERT_CONTEXT* certificate, const IpAddress& address) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (!extension) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate names with LocalAlloc, which is why
    // UniqueLocal frees it.
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    Windows::UniqueLocal owned(names);
    // Only entries of the address's own length are compared, 4 bytes for IPv4 and 16 for IPv6, so
    // an IPv4 address never matches an IPv6 entry.
    DWORD length = address.V6 ? 16 : 4;
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == length &&
            std::memcmp(entry.IPAddress.pbData, address.Bytes.data(), length) == 0)
            return true;
    }
    return false;
}

// Schannel's own check of the server accepts anything under Wine and is switched off here
// (manual validation): the chain is built against the machine's trusted roots, the SSL policy
// checks it for the host name, and any error in the chain's trust status refuses it.
std::optional<NetError> ValidateServer(CtxtHandle& context, const std::string& host) {
    const CERT_CONTEXT* raw = nullptr;
    // The certificate context returned here is the caller's to free, which the unique_ptr does.
    SECURITY_STATUS status = ::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    std::unique_ptr<const CERT_CONTEXT, CertContextFree> certificate(raw);
    if (status != SEC_E_OK || !certificate) return Rejected("the server sent no certificate", static_cast<unsigned long>(status));

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* rawChain = nullptr;
    // The server's own certificate store supplies the intermediates it sent, and the chain must
    // allow server authentication.
    if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore, &chainPara, 0, nullptr, &rawChain))
        return Rejected("its chain could not be built", ::GetLastError());
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(rawChain);

    std::wstring serverName = Windows::Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    // No checks are switched off, so every policy error, including a host-name mismatch, is
    // reported in dwError.
    extra.fdwChecks = 0;
    extra.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &policy))
        return Rejected("the policy check could not run", ::GetLastError());
    // Wine's policy check matches host names only; an address is matched here against the
    // certificate's IP address entries, as Windows itself does.
    auto address = IpAddress::Parse(host);
    bool addressMatches = policy.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) && address &&
                          CarriesAddress(certificate.get(), *address);
    if (policy.dwError != 0 && !addressMatches) return Rejected(Windows::ErrorText(policy.dwError), policy.dwError);
    // Wine's policy check passes a partial chain; the chain's own status must be clean too.
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
        return Rejected("its chain is not trusted", chain->TrustStatus.dwErrorStatus);
    return std::nullopt;
}

// Manual validation stops Schannel checking the certificate itself, since ValidateServer does it;
// no default credentials means no client certificate is picked up for the connection.
constexpr DWORD CredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

// One outbound credentials handle for the process. Schannel keeps its session cache per
// credentials handle and server name, so a new connection (a new client's) to a name resumes
// the session of an earlier one instead of a full handshake. The certificate is still checked
// on every connection (ValidateServer). Systems that know TLS 1.3 are offered it beside 1.2;
// the others take the older structure, which offers TLS 1.2 alone.
class Credentials {
public:
    static Credentials& Process() {
        // Never deleted, so handle_ is never freed and every stream's pointer to it stays valid.
        static Credentials* credentials = new Credentials;  // lives as long as the process
        return *credentials;
    }

    // The handle, or the failure of acquiring it; tried again at the next call after a failure.
    std::optional<NetError> Acquire(CredHandle*& handle) {
        // The mutex makes concurrent first calls share one handle instead of each acquiring its
        // own.
        std::lock_guard lock(mutex_);
        if (!have_) {
            if (auto error = AcquireNewest()) return error;
            have_ = true;
        }
        handle = &handle_;
        return std::nullopt;
    }

    // Reports which protocols the acquired handle offers, or "none yet" before the first success.
    std::string Offered() {
        std::lock_guard lock(mutex_);
        if (!have_) return "none yet";
        return tls13_ ? "TLS 1.3 and 1.2" : "TLS 1.2";
    }

private:
    std::optional<NetError> AcquireNewest() {
        TLS_PARAMETERS parameters{};
        // Disables every protocol except client TLS 1.2 and 1.3.
        parameters.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS newest{};
        newest.dwVersion = SCH_CREDENTIALS_VERSION;
        newest.dwFlags = CredentialFlags;
        newest.cTlsParameters = 1;
        newest.pTlsParameters = &parameters;
        // Any failure of the newer structure, not only an unknown version, leads to the older one;
        // tls13_ then stays false.
        if (AcquireWith(&newest) == SEC_E_OK) {
            tls13_ = true;
            return std::nullopt;
        }
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        older.dwFlags = CredentialFlags;
        SECURITY_STATUS status = AcquireWith(&older);
        // The error reported is the older attempt's status; the newer attempt's is dropped.
        if (status != SEC_E_OK) return TlsError("Schannel would not start", status);
        return std::nullopt;
    }

    // Writes the new handle into handle_; data points at either an SCH_CREDENTIALS or a
    // SCHANNEL_CRED.
    SECURITY_STATUS AcquireWith(void* data) {
        TimeStamp expiry;
        return ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           data, nullptr, nullptr, &handle_, &expiry);
    }

    std::mutex mutex_;
    CredHandle handle_{};
    bool have_ = false;
    bool tls13_ = false;
};

// A TLS client stream over another ByteStream, which it owns; Handshake must succeed before Read
// or Write is used.
class SchannelStream final : public ByteStream {
public:
    explicit SchannelStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

    ~SchannelStream() override {
        // The context exists only once the first handshake call has created it.
        if (haveContext_) ::DeleteSecurityContext(&context_);
    }

    // The order is needed: the credentials come before the handshake, the sizes before any Write,
    // and the certificate check last, once a session exists to query.
    std::optional<NetError> Handshake(const std::string& host, const Base::Deadline& deadline) {
        if (auto error = Credentials::Process().Acquire(credentials_)) return error;
        target_ = Windows::Wide(host);
        if (auto error = Negotiate(deadline)) return error;
        SECURITY_STATUS status = ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (status != SEC_E_OK) return TlsError("The TLS session has no sizes", status);
        return ValidateServer(context_, host);
    }

    IoResult Read(std::span<char> buffer, const Base::Deadline& deadline) override {
        // Buffered plaintext is served first; 0 bytes with no error is returned at the end of the
        // stream, or at once for an empty buffer.
        while (plainOffset_ == plain_.size()) {
            if (ended_ || buffer.empty()) return {0, std::nullopt};
            if (auto error = DecryptMore(deadline)) return {0, error};
        }
        std::size_t n = std::min(buffer.size(), plain_.size() - plainOffset_);
        std::memcpy(buffer.data(), plain_.data() + plainOffset_, n);
        plainOffset_ += n;
        return {n, std::nullopt};
    }

    IoResult Write(std::span<const char> bytes, const Base::Deadline& deadline) override {
        std::size_t done = 0;
        std::string record;
        while (done < bytes.size()) {
            // Data is cut into pieces of at most cbMaximumMessage; if that were 16384, 40000 bytes
            // would go as 16384, 16384 and 7232.
            std::size_t piece = std::min<std::size_t>(bytes.size() - done, sizes_.cbMaximumMessage);
            record.resize(sizes_.cbHeader + piece + sizes_.cbTrailer);
            std::memcpy(record.data() + sizes_.cbHeader, bytes.data() + done, piece);
            SecBuffer buffers[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = ::EncryptMessage(&context_, 0, &description, 0);
            if (status != SEC_E_OK) return {done, TlsError("A TLS record could not be encrypted", status)};
            // The sizes written back by EncryptMessage are used, since the trailer can come out
            // shorter than the room made for it.
            std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            auto written = inner_->Write(std::span<const char>(record.data(), total), deadline);
            if (written.Error) return {done, written.Error};
            // done counts only pieces whose whole record was written, so a failure reports none of
            // the failed piece.
            done += piece;
        }
        return {done, std::nullopt};
    }

private:
    // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, which SendToken frees
    // with FreeContextBuffer.
    static constexpr unsigned long Requirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

    // Reads more encrypted bytes; false at the end of the stream.
    std::optional<NetError> Receive(const Base::Deadline& deadline, bool& ended) {
        // One read of the inner stream appends up to 16 KiB to incoming_, and ended reports
        // whether it returned 0 bytes.
        char chunk[16 * 1024];
        auto read = inner_->Read(chunk, deadline);
        if (read.Error) return read.Error;
        ended = read.Bytes == 0;
        incoming_.append(chunk, read.Bytes);
        return std::nullopt;
    }

    std::optional<NetError> SendToken(SecBuffer& token, const Base::Deadline& deadline) {
        // Owned before the empty check, so even an empty allocated token is freed.
        std::unique_ptr<void, ContextBufferFree> owned(token.pvBuffer);
        if (token.cbBuffer == 0 || !token.pvBuffer) return std::nullopt;
        auto written = inner_->Write(std::span<const char>(static_cast<const char*>(token.pvBuffer), token.cbBuffer), deadline);
        token.pvBuffer = nullptr;
        return written.Error;
    }

    // Runs the handshake (or a renegotiation) until the context is complete. Bytes already in
    // incoming_ are its first input.
    std::optional<NetError> Negotiate(const Base::Deadline& deadline) {
        // The first handshake starts with no input and produces the client's opening message; a
        // renegotiation with nothing buffered must read from the server first.
        bool needInput = haveContext_ && incoming_.empty();
        for (;;) {
            if (needInput) {
                bool ended = false;
                if (auto error = Receive(deadline, ended)) return error;
                if (ended) return NetError{NetErrorKind::TlsFailed, "The server closed the connection during the TLS handshake."};
            }
            SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
            SecBufferDesc outDescription{SECBUFFER_VERSION, 1, out};
            unsigned long attributes = 0;
            TimeStamp expiry;
            bool first = !haveContext_;
            // The first call creates context_ and takes no input; every later call passes the
            // existing context and incoming_.
            SECURITY_STATUS status = ::InitializeSecurityContextW(
                credentials_, first ? nullptr : &context_, target_.data(), Requirements, 0, 0,
                first ? nullptr : &inDescription, 0, first ? &context_ : nullptr, &outDescription, &attributes, &expiry);
            // From here on the destructor deletes the context.
            if (first && !FAILED(status)) haveContext_ = true;
            // Part of a record is still missing, so more is read and the whole buffer is offered
            // again.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                needInput = true;
                continue;
            }
            // Sent before the status check, so a token produced alongside a failure still reaches
            // the server.
            if (auto error = SendToken(out[0], deadline)) return error;
            if (FAILED(status)) return TlsError("The TLS handshake failed", status);
            // Schannel did not use the last cbBuffer bytes, which start the next message; with 500
            // bytes in and 120 extra, the first 380 are dropped.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
                incoming_.erase(0, incoming_.size() - in[1].cbBuffer);
            else if (status != SEC_I_INCOMPLETE_CREDENTIALS)
                incoming_.clear();
            if (status == SEC_E_OK) return std::nullopt;
            // Reads only when Schannel asks to continue and no extra bytes remain to feed it.
            needInput = status == SEC_I_CONTINUE_NEEDED && incoming_.empty();
        }
    }

    // Fills plain_ with the plaintext of one or more records, decrypting bytes already buffered
    // before reading more; it stops with an error, with plaintext, or with ended_ set.
    std::optional<NetError> DecryptMore(const Base::Deadline& deadline) {
        plain_.clear();
        plainOffset_ = 0;
        for (;;) {
            if (!incoming_.empty()) {
                SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
                // Decrypts in place inside incoming_, so the data and extra buffers point into it.
                SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
                if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
                    std::string extra;
                    for (auto& b : buffers) {
                        if (b.BufferType == SECBUFFER_DATA && b.pvBuffer) plain_.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
                        if (b.BufferType == SECBUFFER_EXTRA && b.pvBuffer) extra.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
                    }
                    // Both pieces were copied out first, because the old contents of incoming_ are
                    // freed by this move.
                    incoming_ = std::move(extra);
                    if (status == SEC_I_CONTEXT_EXPIRED) {
                        // The server's close_notify: the orderly end of the stream.
                        ended_ = true;
                        return std::nullopt;
                    }
                    if (status == SEC_I_RENEGOTIATE) {
                        // Runs the handshake again with the bytes left in incoming_ as its first
                        // input.
                        if (auto error = Negotiate(deadline)) return error;
                    }
                    if (!plain_.empty()) return std::nullopt;
                    // A record with no plaintext, such as one that ended a renegotiation, leads to
                    // the next record.
                    continue;
                }
                if (status != SEC_E_INCOMPLETE_MESSAGE) return TlsError("A TLS record could not be decrypted", status);
            }
            bool endedNow = false;
            if (auto error = Receive(deadline, endedNow)) return error;
            if (endedNow) {
                // A close without close_notify ends the stream; the framing above catches a
                // truncated answer, but half a record is a broken connection.
                if (!incoming_.empty()) return NetError{NetErrorKind::Reset, "The connection closed inside a TLS record."};
                ended_ = true;
                return std::nullopt;
            }
        }
    }

    std::unique_ptr<ByteStream> inner_;
    // Points into the process-wide Credentials, which is never destroyed.
    CredHandle* credentials_ = nullptr;  // the process's
    CtxtHandle context_{};
    bool haveContext_ = false;
    std::wstring target_;
    // Set by Handshake; Write uses it to lay out each record.
    SecPkgContext_StreamSizes sizes_{};
    std::string incoming_;
    std::string plain_;
    // How much of plain_ Read has already handed out.
    std::size_t plainOffset_ = 0;
    // Once set, Read returns 0 bytes with no error.
    bool ended_ = false;
};

}  // namespace

ConnectResult Tls::Handshake(std::unique_ptr<ByteStream> stream, const std::string& host,
                             const Base::Deadline& deadline) {
    // On failure the TLS stream and the inner stream it owns are destroyed, which closes the
    // connection.
    auto tls = std::make_unique<SchannelStream>(std::move(stream));
    if (auto error = tls->Handshake(host, deadline)) return {nullptr, *error};
    return {std::move(tls), {}};
}

// Reports the protocols offered by the shared handle, or "none yet" before the first handshake.
std::string Tls::Offered() { return Credentials::Process().Offered(); }

}  // namespace Veridane::Os
