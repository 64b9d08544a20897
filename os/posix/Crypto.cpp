/*
 * SHA-256 of bytes, text or a file, through OpenSSL's EVP interface, and random bytes from
 * RAND_bytes. Each hash call makes its own Sha256Hasher, feeds it once or chunk by chunk, and
 * finishes it. Any OpenSSL failure becomes std::runtime_error, and any file failure becomes
 * FileError.
 */
#include "os/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "os/Files.h"

namespace Veridane::Os::Crypto {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

class Sha256Hasher {
public:
    // A missing context or a failed init throws here, so Add and Finish can rely on an initialized
    // context.
    Sha256Hasher() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void Add(const void* data, size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
    }
    Sha256Digest Finish() {
        Sha256Digest digest{};
        unsigned int length = 0;
        // A length other than the digest's 32 bytes is treated as failure, not as a short digest.
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
            throw std::runtime_error("SHA-256 failed");
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context_;
};

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.Add(bytes.data(), bytes.size());
    return hasher.Finish();
}

Sha256Digest Sha256(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.Add(bytes.data(), bytes.size());
    return hasher.Finish();
}

Sha256Digest Sha256File(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        // errno is saved before building the message, which may change it. The flag is true only
        // for ENOENT or ENOTDIR.
        int error = errno;
        throw FileError("Could not open " + path + ": " + std::strerror(error), error == ENOENT || error == ENOTDIR);
    }
    Sha256Hasher hasher;
    std::uint8_t buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) hasher.Add(buffer, n);
    if (std::ferror(file.get())) throw FileError("Could not read " + path);
    return hasher.Finish();
}

void RandomBytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so output goes in 1 MiB pieces: 3 MiB plus 5 bytes takes
    // four calls, and an empty span takes none.
    constexpr size_t piece = 1 << 20;
    for (size_t done = 0; done < out.size(); done += piece) {
        size_t n = std::min(piece, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
            throw std::runtime_error("The system's random generator failed");
    }
}

}  // namespace Veridane::Os::Crypto
