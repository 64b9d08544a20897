#pragma once
// The bytes of a stand-in installer package: pseudo-random, so that nothing can take a short
// cut through them, and the same on every run. Shared by the native and the Windows benchmarks.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Veridane::Bench {

class PackageBytes {
public:
    // Fills `out` with the sequence's next bytes.
    void Next(std::span<std::uint8_t> out) {
        for (std::uint8_t& b : out) {
            state_ = state_ * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state_ >> 24);
        }
    }

private:
    std::uint32_t state_ = 0x9E3779B9u;
};

inline std::vector<std::uint8_t> Package(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    PackageBytes().Next(bytes);
    return bytes;
}

// The package of that size as a file, written a mebibyte at a time.
inline void WritePackage(const std::string& path, std::size_t size) {
    constexpr std::size_t block = 1024 * 1024;
    std::vector<std::uint8_t> bytes(block);
    PackageBytes sequence;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size; done += block) {
        std::span<std::uint8_t> piece(bytes.data(), std::min(block, size - done));
        sequence.Next(piece);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    if (!out) throw std::runtime_error("could not write " + path);
}

}  // namespace Veridane::Bench
