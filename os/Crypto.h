#pragma once
// SHA-256 and the system's cryptographically secure random bytes.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Veridane::Os::Crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);
Sha256Digest Sha256(std::string_view bytes);
// The file's digest, read shared for reading in 4 KiB pieces. Throws FileError.
Sha256Digest Sha256File(const std::string& path);

// Fills `out` from the system's secure generator. Throws std::runtime_error when it fails,
// which a working system never does.
void RandomBytes(std::span<std::uint8_t> out);

// Two lower-case hexadecimal digits per byte.
inline std::string Hex(std::span<const std::uint8_t> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace Veridane::Os::Crypto
