/*
 * Checks Crypto's hashing, hex and random-byte helpers. Sha256 is tested over a string and over a
 * byte span against known digests. Sha256File is tested at sizes around a 4096-byte boundary and
 * with a missing file. RandomBytes must give different output on each call and fill large buffers
 * to their end.
 */
#include "os/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "os/Files.h"

namespace Veridane::Os {
namespace {

TEST(Crypto, Sha256MatchesTheStandardVectors) {
    struct Case {
        std::string bytes, hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The size labels a failure because the million-byte input is too long to print. The
        // string and span overloads must give the same digest.
        EXPECT_EQ(Crypto::Hex(Crypto::Sha256(c.bytes)), c.hex) << c.bytes.size();
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(Crypto::Hex(Crypto::Sha256(bytes)), c.hex) << c.bytes.size();
    }
}

TEST(Crypto, Sha256FileReadsTheWholeFile) {
    std::array<std::uint8_t, 4> name{};
    Crypto::RandomBytes(name);
    auto folder = std::filesystem::temp_directory_path() / ("vd-rules-crypto-" + Crypto::Hex(name));
    std::filesystem::create_directories(folder);
    // Sizes around the read buffer.
    for (size_t size : {0, 1, 4095, 4096, 4097, 100000}) {
        std::string bytes(size, '\0');
        // A varied byte pattern, so a block that was skipped or read twice would change the
        // digest.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        std::string path = (folder / ("f" + std::to_string(size))).string();
        Files::WriteAll(path, bytes);
        EXPECT_EQ(Crypto::Sha256File(path), Crypto::Sha256(bytes)) << size;
    }
    // A missing file must throw a FileError that reports NotFound rather than return a digest.
    try {
        (void)Crypto::Sha256File((folder / "missing").string());
        ADD_FAILURE() << "a missing file has no digest";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.NotFound());
    }
    std::filesystem::remove_all(folder);
}

TEST(Crypto, RandomBytesFillTheBufferDifferentlyEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::array<std::uint8_t, 16> bytes{};
        Crypto::RandomBytes(bytes);
        seen.insert(Crypto::Hex(bytes));
    }
    EXPECT_EQ(seen.size(), 50u);
    // This is 3 MiB, larger than one piece, so the check below looks at the last 1 MiB.
    std::vector<std::uint8_t> large(3 << 20, 0);
    Crypto::RandomBytes(large);
    // About one byte in 256 is zero; an unfilled tail past the first piece would be far more.
    auto tail = std::count(large.begin() + (2 << 20), large.end(), 0);
    // A filled last MiB should hold about 4096 zero bytes; the bound is twice that, 8192.
    EXPECT_LT(tail, (1 << 20) / 128);
    // An empty buffer must be accepted without error.
    Crypto::RandomBytes({});
}

}  // namespace
}  // namespace Veridane::Os
