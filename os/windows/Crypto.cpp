/*
 * Computes SHA-256 digests and random bytes with the CNG (bcrypt) API. Sha256Hasher opens the
 * algorithm provider and a hash object, is fed through Add, and gives its digest once through
 * Finish. The in-memory overloads and the file reader all go through it. CNG failures throw
 * std::runtime_error with the NTSTATUS in hex. File open and read failures throw FileError,
 * flagged as not found for a missing file or path.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "os/Crypto.h"
#include "os/Files.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"

namespace Veridane::Os::Crypto {

namespace {

using Windows::UniqueAlgorithm;
using Windows::UniqueFile;
using Windows::UniqueHash;

[[noreturn]] void Fail(const char* what, NTSTATUS status) {
    char code[16];
    // Always eight upper-case hex digits padded with zeros, which fits the 16-byte buffer with its
    // terminator.
    std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string(what) + " failed (0x" + code + ")");
}

class Sha256Hasher {
public:
    Sha256Hasher() {
        NTSTATUS status = BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptOpenAlgorithmProvider", status);
        status = BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptCreateHash", status);
    }
    void Add(const void* data, size_t size) {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // CNG takes a ULONG length, so input is fed in pieces of at most 2^30 bytes; for
            // example, 3 GiB goes in as three 1 GiB pieces.
            ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
            // The parameter is not const in the API, which is why the cast is needed; hashing only
            // reads the bytes.
            NTSTATUS status = BCryptHashData(hash_.get(), const_cast<PUCHAR>(bytes), piece, 0);
            if (!BCRYPT_SUCCESS(status)) Fail("BCryptHashData", status);
            bytes += piece;
            size -= piece;
        }
    }
    Sha256Digest Finish() {
        // After BCryptFinishHash the hash object takes no more data, so each hasher yields one
        // digest.
        Sha256Digest digest{};
        NTSTATUS status = BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptFinishHash", status);
        return digest;
    }

private:
    UniqueAlgorithm algorithm_;
    UniqueHash hash_;
};

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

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
    UniqueFile file(CreateFileW(Windows::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        throw FileError("Could not open '" + path + "': " + Windows::ErrorText(error), IsNotFound(error));
    }
    Sha256Hasher hasher;
    std::uint8_t buffer[4096];
    while (true) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
            DWORD error = GetLastError();
            throw FileError("Could not read '" + path + "': " + Windows::ErrorText(error), IsNotFound(error));
        }
        // ReadFile reports zero bytes at the end of the file, which ends the loop.
        if (read == 0) break;
        hasher.Add(buffer, read);
    }
    return hasher.Finish();
}

void RandomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // Uses the same 2^30-byte pieces as Add. The system-preferred generator needs no algorithm
        // handle, hence the null first argument.
        ULONG piece = static_cast<ULONG>(std::min<size_t>(out.size(), 1u << 30));
        NTSTATUS status = BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) Fail("BCryptGenRandom", status);
        out = out.subspan(piece);
    }
}

}  // namespace Veridane::Os::Crypto
