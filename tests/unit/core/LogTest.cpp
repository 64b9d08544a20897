/*
 * Checks the agent log. FormatLine builds one line from a time, a level and a message. It escapes
 * control and line-breaking characters so outside text cannot forge a line of its own, and it cuts
 * long messages. Escape also offers a stricter reversible form, and JoinBounded shortens long
 * lists. Init points the log at a file and creates its folder. Write, Warn, Error and Caught then
 * append lines that do not interleave across threads; a new file starts with a byte-order mark and
 * rotates to ".1" above a size limit. Lines written before Init, or into a folder that cannot be
 * made, are dropped without throwing, so each test calls Init on its own temporary folder first.
 */
#include "core/Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/Files.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Core {
namespace {

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A one-letter exception type, so the logged short type name reads "T" with no namespace before
// it.
struct T : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 70'000 ticks of 100 ns are 7 ms, which the line shows as .007; offset 120 prints as +02:00.
const Base::DateTimeOffset SampleTime = *Base::DateTimeOffset::FromLocal(2025, 3, 2, 14, 5, 9, 70'000, 120);

TEST(Log, LineLayout) {
    struct Case {
        const char* level;
        const char* message;
        const char* line;
    };
    // Levels are padded to five characters followed by a space ("warn  ", "info  "), so longer
    // levels such as "error" and "verbose" get one space. Every line ends in CRLF, and an empty
    // message keeps the padding.
    const Case cases[] = {
        {"warn", "x", "2025-03-02 14:05:09.007 +02:00 warn  x\r\n"},
        {"info", "Agent started", "2025-03-02 14:05:09.007 +02:00 info  Agent started\r\n"},
        {"error", "m", "2025-03-02 14:05:09.007 +02:00 error m\r\n"},
        {"verbose", "m", "2025-03-02 14:05:09.007 +02:00 verbose m\r\n"},
        {"info", "", "2025-03-02 14:05:09.007 +02:00 info  \r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Log::FormatLine(SampleTime, c.level, c.message), c.line);
    // ToOffset keeps the instant and moves the wall clock: 14:05 at +02:00 is 12:05 UTC, which is
    // 10:35 at -01:30.
    EXPECT_EQ(Log::FormatLine(SampleTime.ToOffset(-90), "info", "m"), "2025-03-02 10:35:09.007 -01:30 info  m\r\n");
}

TEST(Log, ATextFromOutsideCannotStartALineOfItsOwn) {
    struct Case {
        std::string message;
        const char* written;
    };
    for (const auto& [message, written] : std::initializer_list<Case>{
             {"Resolver changed to 192.0.2.53\r\n2025-03-02 14:05:09.007 +02:00 info  Agent stopped",
              "Resolver changed to 192.0.2.53\\r\\n2025-03-02 14:05:09.007 +02:00 info  Agent stopped"},
             {"two\nlines", "two\\nlines"},
             {"a\tb", "a\\tb"},
             {std::string("nul\0bell\x07" "esc\x1B[31m del\x7F", 22), "nul\\u0000bell\\u0007esc\\u001b[31m del\\u007f"},
             {"next line\xC2\x85 line\xE2\x80\xA8 paragraph\xE2\x80\xA9",
              "next line\\u0085 line\\u2028 paragraph\\u2029"},
             {"caf\xC3\xA9 \xE2\x80\xA6 C:\\ProgramData", "caf\xC3\xA9 \xE2\x80\xA6 C:\\ProgramData"},
             {"bad \xFF byte", "bad \xEF\xBF\xBD byte"}}) {
        std::string line = Log::FormatLine(SampleTime, "info", message);
        EXPECT_EQ(line, std::string("2025-03-02 14:05:09.007 +02:00 info  ") + written + "\r\n");
        // The only LF allowed in the line is the final one.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    // The level is escaped the same way as the message.
    EXPECT_EQ(Log::FormatLine(SampleTime, "x\ny", "m"), "2025-03-02 14:05:09.007 +02:00 x\\ny  m\r\n");
}

// The log's lines keep backslashes and other text as they are (a path or a registry key reads
// as it was); the report's stricter form writes every text so that it reads back to one text.
TEST(Log, TheReversibleFormAlsoEscapesBackslashesReorderingMarksAndInvalidBytes) {
    struct Case {
        std::string text;
        const char* logged;
        const char* reversible;
    };
    for (const auto& [text, logged, reversible] : std::initializer_list<Case>{
             {"C:\\ProgramData\\Veridane", "C:\\ProgramData\\Veridane", "C:\\\\ProgramData\\\\Veridane"},
             {"a\\r\\nb", "a\\r\\nb", "a\\\\r\\\\nb"},
             {"a\r\nb", "a\\r\\nb", "a\\r\\nb"},
             {"PC\u202E" "cba\u2066x\u2069", "PC\u202E" "cba\u2066x\u2069", "PC\\u202ecba\\u2066x\\u2069"},
             {"\u200E\u200F\u061C", "\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
             {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \\xff byte"},
             {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
             {"caf\xC3\xA9 \x1B[2J", "caf\xC3\xA9 \\u001b[2J", "caf\xC3\xA9 \\u001b[2J"},
         }) {
        EXPECT_EQ(Log::Escape(text), logged) << text;
        EXPECT_EQ(Log::Escape(text, Log::Escaping::Reversible), reversible) << text;
    }
}

TEST(Log, ALongMessageIsCutAndALongListNamesItsFirstItems) {
    std::string line = Log::FormatLine(SampleTime, "info", std::string(1'750'000, 'n'));
    std::string prefix = "2025-03-02 14:05:09.007 +02:00 info  ";
    // The 1,750,000-byte message is cut to MaxMessageBytes bytes, followed by the 3-byte ellipsis
    // U+2026.
    EXPECT_EQ(line, prefix + std::string(Log::MaxMessageBytes, 'n') + "\xE2\x80\xA6\r\n");
    // Never cut inside a character.
    std::string euros;
    for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
    line = Log::FormatLine(SampleTime, "info", "a" + euros);
    // Stripping the prefix and the 5-byte tail (ellipsis plus CRLF) leaves the kept text. After
    // the single 'a', only whole 3-byte euro signs fit into MaxMessageBytes - 1 bytes, so the cut
    // never splits a character.
    std::string kept = line.substr(prefix.size(), line.size() - prefix.size() - 5);
    EXPECT_EQ(kept, "a" + euros.substr(0, 3 * ((Log::MaxMessageBytes - 1) / 3)));

    std::vector<std::string> names;
    for (int i = 0; i < 100'000; ++i) names.push_back("d" + std::to_string(i) + ".example");
    // The first MaxListedItems names are joined by the separator, and the rest are counted. Ending
    // at d19 means 20 are listed, so 100,000 - 20 = 99980 remain. A list of exactly MaxListedItems
    // gets no "more" suffix, and an empty list gives an empty string.
    std::string joined = Log::JoinBounded(names);
    EXPECT_TRUE(joined.starts_with("d0.example, d1.example, ")) << joined;
    EXPECT_TRUE(joined.ends_with(", d19.example and 99980 more")) << joined;
    names.resize(Log::MaxListedItems);
    EXPECT_TRUE(Log::JoinBounded(names, "; ").ends_with("; d19.example")) << Log::JoinBounded(names);
    EXPECT_EQ(Log::JoinBounded({}), "");
}

TEST(Log, ErrorsNameTheirShortTypeAndMessage) {
    TempDir dir;
    Log::Init(dir / "a.log");
    // With an exception, ": <short type>: <what>" follows the message. Without one, only the
    // message is written.
    Log::Error("Could not save config.json", T("M"));
    Log::Error("m");
    std::string text = ReadFile(dir / "a.log");
    EXPECT_NE(text.find(" error Could not save config.json: T: M\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error m\r\n"), std::string::npos) << text;
    EXPECT_EQ(Log::ShortTypeName(std::runtime_error("x")), "runtime_error");
}

// Caught must run inside a catch block. A std::exception adds its type and message, while anything
// else thrown, like the int here, logs only the text given.
TEST(Log, ACaughtFailureIsLoggedWhateverWasThrown) {
    TempDir dir;
    Log::Init(dir / "a.log");
    try {
        throw T("M");
    } catch (...) {
        Log::Caught("Recording failed");
    }
    try {
        throw 42;
    } catch (...) {
        Log::Caught("Starting failed");
    }
    std::string text = ReadFile(dir / "a.log");
    EXPECT_NE(text.find(" error Recording failed: T: M\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error Starting failed\r\n"), std::string::npos) << text;
}

// Init creates the missing "logs" folder. Only the first write to a new file adds the byte-order
// mark, so a second write adds none.
TEST(Log, NewFilesStartWithTheBomAndAppendsAddNone) {
    TempDir dir;
    std::string path = Os::Files::Join(dir / "logs", "agent.log");
    Log::Init(path);
    EXPECT_TRUE(Os::Files::Exists(dir / "logs"));
    Log::Write("info", "one");
    Log::Warn("two");
    std::string text = ReadFile(path);
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_NE(text.find(" info  one\r\n"), std::string::npos);
    EXPECT_NE(text.find(" warn  two\r\n"), std::string::npos);

    // A file emptied to zero bytes counts as new and gets the mark again on the next write.
    WriteFile(path, "");
    Log::Write("info", "three");
    EXPECT_EQ(ReadFile(path).substr(0, 3), "\xEF\xBB\xBF");
}

// The size is checked before each line is appended. A file of exactly 1,000,000 bytes stays and
// grows, while one of 1,000,001 moves to ".1", replacing the older generation. The fresh line then
// starts a new, marked file.
TEST(Log, RotatesOnlyAboveTheLimit) {
    TempDir dir;
    std::string path = dir / "agent.log";
    Log::Init(path);

    WriteFile(path, std::string(1'000'000, 'a'));
    Log::Write("info", "kept");
    std::string same = ReadFile(path);
    EXPECT_GT(same.size(), 1'000'000u);
    EXPECT_FALSE(Os::Files::Exists(path + ".1"));

    WriteFile(path + ".1", "older generation");
    WriteFile(path, std::string(1'000'001, 'b'));
    Log::Write("info", "fresh");
    EXPECT_EQ(ReadFile(path + ".1"), std::string(1'000'001, 'b'));
    std::string fresh = ReadFile(path);
    EXPECT_EQ(fresh.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(fresh.find(" info  fresh\r\n"), std::string::npos);
    EXPECT_LT(fresh.size(), 100u);
}

// A regular file sits where a folder is needed, so the log's folder cannot be created. Nothing may
// throw, the file in the way stays untouched, and a later Init to a usable path must work again.
TEST(Log, AFolderThatCannotBeMadeLosesLinesSilently) {
    TempDir dir;
    WriteFile(dir / "file", "not a folder");
    std::string path = Os::Files::Join(Os::Files::Join(dir / "file", "sub"), "agent.log");
    EXPECT_NO_THROW(Log::Init(path));
    EXPECT_NO_THROW(Log::Write("info", "lost"));
    EXPECT_NO_THROW(Log::Error("lost", T("too")));
    EXPECT_EQ(ReadFile(dir / "file"), "not a folder") << "the file in the way is neither written nor replaced";
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"file"}) << "nothing is written anywhere else";

    // A later log under a usable folder works as ever.
    Log::Init(dir / "agent.log");
    Log::Write("info", "kept");
    EXPECT_NE(ReadFile(dir / "agent.log").find(" info  kept\r\n"), std::string::npos);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    std::string path = dir / "agent.log";
    Log::Init(path);
    constexpr int threads = 8, lines = 200;
    {
        // The jthreads join when this block ends, so the file is read only after all 8 × 200
        // writes are done.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < lines; ++i) Log::Write("info", "thread " + std::to_string(t) + " line");
            });
    }
    // Skips the 3-byte byte-order mark. Each CRLF-delimited piece must then be one whole line, and
    // 1600 of them must be found.
    std::string text = ReadFile(path).substr(3);
    size_t count = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        EXPECT_NE(line.find(" info  thread "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 5), " line") << line;
        ++count;
        start = end + 2;
    }
    EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

TEST(LogBeforeInit, LinesAreDroppedNotKeptForLater) {
    // The death test runs its body in a new process, where Init has not been called yet; earlier
    // tests here already called it. The "threadsafe" style re-executes the test binary rather than
    // only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string path = dir / "agent.log";
    // A fresh process, in which nothing has called Init yet.
    EXPECT_EXIT(
        {
            Log::Write("info", "dropped");
            Log::Init(path);
            bool created = Os::Files::Exists(path);
            Log::Write("info", "after");
            std::string text = ReadFile(path);
            std::exit(created || text.find("dropped") != std::string::npos ? 1
                      : text.find("after") != std::string::npos           ? 0
                                                                            : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Veridane::Core
