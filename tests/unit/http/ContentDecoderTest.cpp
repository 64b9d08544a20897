/*
 * Checks that ContentDecoder maps Content-Encoding values to a coding and undoes gzip,
 * zlib-wrapped deflate, raw deflate and identity, however its input and output are split. A local
 * zlib-based Compress builds the coded bodies, and Decode drives one decoder in the order these
 * tests rely on: after each Push, Pull is called until it yields zero bytes or fails, and Finish
 * is called once all input is in. Damaged input must end in ProtocolError, and a highly
 * compressible body must still leave the decoder in pulls no larger than the caller's buffer.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <string>

#include "core/http/ContentDecoder.h"

using namespace Veridane::Http;
using Coding = ContentDecoder::Coding;

namespace {

// windowBits: 31 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
std::string Compress(std::string_view data, int windowBits) {
    // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream z{};
    // Level 6 and memory level 8; only the window bits change the wrapper, so one helper makes all
    // three forms the decoder accepts. Return codes are not checked.
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for these settings, so a single Z_FINISH call fits
    // the whole stream; the extra 32 bytes add slack.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    // zlib's next_in is not const, hence the const_cast; deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out counts the bytes actually written, which trims the buffer to the compressed
    // stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Sample() {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return s;
}

// Keeps whatever was decoded before an error as well as the error's kind.
struct Outcome {
    std::string Decoded;
    std::optional<HttpErrorKind> Error;
};

// Pushes the coded bytes in pieces of `inStep` and pulls through a buffer of `outSize`.
Outcome Decode(Coding coding, std::string_view coded, std::size_t inStep, std::size_t outSize) {
    ContentDecoder decoder(coding);
    Outcome outcome;
    std::string buffer(outSize, '\0');
    // Pulls until the decoder has nothing more for now (zero bytes) or fails; a failure records
    // its kind and returns false so Decode stops pushing.
    auto drain = [&]() -> bool {
        for (;;) {
            auto pulled = decoder.Pull(buffer);
            if (!pulled.Ok()) {
                outcome.Error = pulled.Error.Kind;
                return false;
            }
            if (*pulled.Value == 0) return true;
            outcome.Decoded.append(buffer.data(), *pulled.Value);
        }
    };
    // substr clamps the last piece to what remains, so inStep need not divide the size: 10 bytes
    // with inStep 3 are pushed as 3, 3, 3 and 1.
    for (std::size_t pos = 0; pos < coded.size(); pos += inStep) {
        decoder.Push(coded.substr(pos, inStep));
        if (!drain()) return outcome;
    }
    // Finish runs even when nothing was pushed, so an empty input is judged here as well.
    if (auto error = decoder.Finish()) outcome.Error = error->Kind;
    return outcome;
}

}  // namespace

// Missing and empty headers both mean identity; matching ignores case and trailing space ("GZip
// "), x-gzip is accepted as gzip, and an unknown coding or a list of codings yields nullopt.
TEST(ContentDecoderTest, NamesTheCodingsItUndoes) {
    struct Case {
        std::optional<std::string> header;
        std::optional<Coding> coding;
    };
    for (const auto& c : std::initializer_list<Case>{{std::nullopt, Coding::Identity},
                                                      {"", Coding::Identity},
                                                      {"identity", Coding::Identity},
                                                      {"gzip", Coding::Gzip},
                                                      {"GZip ", Coding::Gzip},
                                                      {"x-gzip", Coding::Gzip},
                                                      {"deflate", Coding::Deflate},
                                                      {"br", std::nullopt},
                                                      {"compress", std::nullopt},
                                                      {"gzip, br", std::nullopt}})
        EXPECT_EQ(ContentDecoder::FromHeader(c.header), c.coding) << c.header.value_or("(none)");
}

TEST(ContentDecoderTest, DecodesEveryFormInAnyPieces) {
    const std::string plain = Sample();
    struct Case {
        const char* name;
        Coding coding;
        std::string coded;
    };
    for (const auto& c : std::initializer_list<Case>{{"identity", Coding::Identity, plain},
                                                      {"gzip", Coding::Gzip, Compress(plain, 31)},
                                                      {"zlib deflate", Coding::Deflate, Compress(plain, 15)},
                                                      {"raw deflate", Coding::Deflate, Compress(plain, -15)}}) {
        // One byte in and out; odd small sizes that fall at arbitrary points in the stream; the
        // whole body at once into 16 KiB; and one byte in against a buffer larger than the whole
        // output.
        for (auto [inStep, outSize] : std::initializer_list<std::pair<std::size_t, std::size_t>>{{1, 1}, {3, 7}, {100000, 16384}, {1, 100000}}) {
            auto result = Decode(c.coding, c.coded, inStep, outSize);
            EXPECT_FALSE(result.Error) << c.name << " " << inStep << "/" << outSize;
            EXPECT_EQ(result.Decoded, plain) << c.name << " " << inStep << "/" << outSize;
        }
    }
}

TEST(ContentDecoderTest, GzipMembersFollowOneAnother) {
    // Two gzip members back to back must decode as one body; 5-byte pushes put the boundary
    // between them at an arbitrary point inside a push.
    auto result = Decode(Coding::Gzip, Compress("first ", 31) + Compress("second", 31), 5, 3);
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Decoded, "first second");
}

// An empty input, with no gzip header or trailer at all, counts as an empty body rather than a
// truncated stream.
TEST(ContentDecoderTest, EmptyBodyIsFine) {
    for (auto coding : {Coding::Gzip, Coding::Deflate, Coding::Identity}) {
        auto result = Decode(coding, "", 1, 16);
        EXPECT_FALSE(result.Error);
        EXPECT_EQ(result.Decoded, "");
    }
}

TEST(ContentDecoderTest, DamagedDataFails) {
    const std::string plain = Sample();
    std::string gzip = Compress(plain, 31);
    std::string flipped = gzip;
    // XOR with 0x55 changes four bits of one byte in the middle of the compressed data.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string badCrc = gzip;
    // A gzip trailer is a 4-byte CRC-32 followed by a 4-byte input size, so size - 6 lies inside
    // the CRC; the data still inflates, but the checksum no longer matches.
    badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
    struct Case {
        const char* name;
        Coding coding;
        std::string coded;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"truncated gzip", Coding::Gzip, gzip.substr(0, gzip.size() / 2)},
             {"gzip without its trailer", Coding::Gzip, gzip.substr(0, gzip.size() - 4)},
             {"flipped bits", Coding::Gzip, flipped},
             {"wrong checksum", Coding::Gzip, badCrc},
             {"not gzip at all", Coding::Gzip, "plain text, not compressed"},
             {"garbage after the end", Coding::Gzip, gzip + "junk"},
             {"one byte of deflate", Coding::Deflate, "x"},
             {"truncated deflate", Coding::Deflate, Compress(plain, 15).substr(0, 20)},
         }) {
        // Cut-off streams, bad data and trailing junk all end in ProtocolError, with 64-byte
        // pushes into a 512-byte buffer.
        auto result = Decode(c.coding, c.coded, 64, 512);
        ASSERT_TRUE(result.Error) << c.name;
        EXPECT_EQ(*result.Error, HttpErrorKind::ProtocolError) << c.name;
    }
}

TEST(ContentDecoderTest, OutputComesInPiecesNoLargerThanTheBuffer) {
    // 16 MiB of zeros compresses to a few kilobytes; each pull yields at most the buffer's size.
    std::string bomb = Compress(std::string(16 << 20, '\0'), 31);
    // Confirms the premise: over 16 MiB comes from fewer than 100,000 coded bytes.
    ASSERT_LT(bomb.size(), 100'000u);
    ContentDecoder decoder(Coding::Gzip);
    decoder.Push(bomb);
    std::array<char, 4096> buffer;
    std::size_t total = 0, pulls = 0, largest = 0;
    for (;;) {
        auto pulled = decoder.Pull(buffer);
        ASSERT_TRUE(pulled.Ok());
        if (*pulled.Value == 0) break;
        total += *pulled.Value;
        largest = std::max(largest, *pulled.Value);
        ++pulls;
    }
    // 16 << 20 is 16,777,216 bytes, so a 4096-byte buffer needs at least 4096 pulls to carry it.
    EXPECT_EQ(total, std::size_t{16} << 20);
    EXPECT_LE(largest, buffer.size());
    // Once the stream has been read to its end, Finish reports no error.
    EXPECT_FALSE(decoder.Finish());
}
