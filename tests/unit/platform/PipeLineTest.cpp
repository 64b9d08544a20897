/*
 * Tests the line framing of the pipe: Pipe::ReadLine taking one line from a stream, PipeLineBuffer
 * growing and freeing its room, and Pipe::WriteLine framing a reply. Each test primes a
 * ScriptedStream with chunks through Then, and possibly a closing error through EndWith. The
 * stream then reports the reads, written bytes and flushes the code under test made. Table-driven
 * tests build a fresh stream per case and tag each failure with the case's name or size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Pipe.h"
#include "platform/PipeLineBuffer.h"
#include "tests/unit/platform/ScriptedStream.h"

namespace Veridane::Platform {
namespace {

using Testing::ScriptedStream;

// n copies of c, used to reach sizes at and around the line limit without literal strings.
std::string Bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(PipeReadLine, FramingCases) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<std::string> line;
    };
    // A stream that closes with bytes held yields them as the line, one that closes with nothing
    // yields no text and no error, and only the first line of a write is returned.
    const Case cases[] = {
        {"two lines in one write give the first", {"{\"a\":1}\n{\"b\":2}\n"}, "{\"a\":1}"},
        {"three bytes and then closed", {"abc"}, "abc"},
        {"closed at once", {}, std::nullopt},
        {"a lone line feed is the empty text", {"\n"}, ""},
        {"a carriage return stays in the text", {"x\r\n"}, "x\r"},
        {"a line split over many reads", {"ab", "c", "d\nrest"}, "abcd"},
        {"invalid UTF-8 reads as U+FFFD", {"a\xff" "b\n"}, "a\xEF\xBF\xBD" "b"},
        {"the line feed as first byte of a later read", {"abc", "\nx"}, "abc"},
    };
    for (const Case& c : cases) {
        ScriptedStream stream;
        for (const std::string& chunk : c.chunks) stream.Then(chunk);
        PipeLine read = Pipe::ReadLine(stream, {});
        EXPECT_FALSE(read.Error) << c.name;
        EXPECT_EQ(read.Text, c.line) << c.name;
    }
}

TEST(PipeReadLine, StopsOnceTheLimitIsHeldWithoutALineFeed) {
    ScriptedStream stream;
    stream.Then(Bytes(100'000));
    PipeLine read = Pipe::ReadLine(stream, {});
    // An overlong line is dropped with no text and no error, not reported as a failure.
    EXPECT_FALSE(read.Text);
    EXPECT_FALSE(read.Error);
    // 16 reads of 4,096 bytes hold exactly 65,536: no 17th read is made.
    EXPECT_EQ(stream.Reads(), 16);
}

TEST(PipeReadLine, LimitIsTestedBeforeEachRead) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        // 65,535 bytes, then the line feed: always a line.
        {"longest line that is always taken", {Bytes(65'535), "\n"}, 65'535},
        // The line feed arrives in the read that carries the store past the limit.
        {"line feed in the read that passes the limit", {Bytes(65'530), Bytes(10) + "\n"}, 65'540},
        // 65,536 held: the next read, which has the line feed, is never made.
        {"limit reached before the line feed", {Bytes(65'536), "\n"}, std::nullopt},
        {"closed with the limit held", {Bytes(65'536)}, std::nullopt},
        {"closed just under the limit", {Bytes(65'535)}, 65'535},
    };
    for (const Case& c : cases) {
        ScriptedStream stream;
        for (const std::string& chunk : c.chunks) stream.Then(chunk);
        PipeLine read = Pipe::ReadLine(stream, {});
        // Asserted rather than expected, so the size check below dereferences Text only when both
        // sides agree it is there.
        ASSERT_EQ(read.Text.has_value(), c.length.has_value()) << c.name;
        if (c.length) {
            EXPECT_EQ(read.Text->size(), *c.length) << c.name;
        }
    }
}

TEST(PipeReadLine, AFailedReadEndsTheLineWithItsError) {
    struct Case {
        PipeErrorKind kind;
    };
    for (auto [kind] : std::initializer_list<Case>{{PipeErrorKind::Stopped}, {PipeErrorKind::TimedOut}, {PipeErrorKind::Io}}) {
        ScriptedStream stream;
        // The partial "half a li" is thrown away: a failed read gives no text, only the error, and
        // its kind is passed through unchanged.
        stream.Then("half a li").EndWith(PipeError(kind, "ended"));
        PipeLine read = Pipe::ReadLine(stream, {});
        EXPECT_FALSE(read.Text);
        ASSERT_TRUE(read.Error);
        EXPECT_EQ(read.Error->Kind(), kind);
    }
}

// A line being read takes about the room it needs, not that of the longest line at once: a
// thousand clients each half way through a short line hold little.
TEST(PipeLineBuffer, TheRoomGrowsWithTheLine) {
    struct Case {
        std::size_t held;
        std::size_t most;  // the room it may take
    };
    for (auto [held, most] : std::initializer_list<Case>{
             {10, 0}, {4'097, 8'192}, {10'000, 16'384}, {60'000, 65'536}, {65'535, Pipe::LineLimit + Pipe::ReadChunk}}) {
        PipeLineBuffer line;
        // The bytes go in as whole ReadChunk pieces and then the remainder, the way reads would
        // deliver them.
        for (std::size_t added = 0; added < held; added += Pipe::ReadChunk)
            ASSERT_EQ(line.Add(Bytes(std::min(Pipe::ReadChunk, held - added))), PipeLineBuffer::State::Reading) << held;
        EXPECT_LE(line.Holds(), most) << held;
        // Lines of 15 bytes or fewer may report no room at all, which the 10-byte case's bound of
        // 0 requires.
        EXPECT_GE(line.Holds(), held > 15 ? held : 0) << held;
        EXPECT_EQ(line.Take()->size(), held) << held;
        EXPECT_EQ(line.Holds(), 0u) << held << ": nothing is kept once the line is taken";
        // A buffer that has been taken from accepts a new line, and adding held bytes at once
        // reports Over exactly when held reaches Pipe::LineLimit.
        ASSERT_EQ(line.Add(Bytes(held)), held >= Pipe::LineLimit ? PipeLineBuffer::State::Over : PipeLineBuffer::State::Reading);
        line.Clear();
        EXPECT_EQ(line.Holds(), 0u) << held << ": nothing is kept once the line is cleared";
        // Clear returns the buffer to reading, so a fresh short line is accepted after it.
        EXPECT_EQ(line.Add(Bytes(3)), PipeLineBuffer::State::Reading) << held << ": a new line is read";
    }
}

TEST(PipeWriteLine, WritesTheTextAndOneLineFeedThenFlushes) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // The text is written as given with one line feed appended, so the empty text becomes a lone
    // line feed and UTF-8 passes through byte for byte.
    for (const auto& [text, bytes] : std::initializer_list<Case>{
             {"x", "x\x0A"}, {"", "\n"}, {"{\"ok\":true}", "{\"ok\":true}\n"}, {"\xC3\xA9", "\xC3\xA9\n"}}) {
        ScriptedStream stream;
        // WriteLine's status is empty on success, so EXPECT_FALSE checks that no error came back.
        EXPECT_FALSE(Pipe::WriteLine(stream, text, {}));
        EXPECT_EQ(stream.Written(), bytes);
        EXPECT_EQ(stream.Flushes(), 1);
    }
}

TEST(PipeWriteLine, AFailedWriteIsReportedAndNotFlushed) {
    ScriptedStream stream;
    stream.FailWrites(PipeError(PipeErrorKind::Io, "The pipe is being closed.", 232));
    PipeStatus status = Pipe::WriteLine(stream, "x", {});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Kind(), PipeErrorKind::Io);
    EXPECT_EQ(status->Code(), 232u);
    EXPECT_EQ(stream.Flushes(), 0);
}

}  // namespace
}  // namespace Veridane::Platform
