/*
 * Drives HttpResponseParser through whole HTTP/1.x answers and checks where it ends: its state,
 * status line, headers, body, keep-alive verdict, declared length and error kind. Parse is the
 * only feeder. It pushes input in fixed-size pieces through Feed, collects body bytes into one
 * string, stops once the parser leaves Head or Body, and can call End to model the peer closing.
 * The tests vary piece size, framing and malformed input to show that the outcome depends only on
 * the bytes, and that the parser stops exactly at an answer's end.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/http/HttpResponseParser.h"

using namespace Veridane::Http;
using State = HttpResponseParser::State;

namespace {

// Snapshot of everything the parser exposes once feeding stops. Parse always overwrites Kind from
// Error(), so its default is never what a test sees. Leftover counts input bytes the parser never
// consumed.
struct Parsed {
    State Final;
    int Status = 0;
    std::string Reason;
    HttpHeaders Headers;
    std::string Body;
    HttpErrorKind Kind = HttpErrorKind::ProtocolError;
    bool KeepAlive = false;
    std::optional<std::uint64_t> Length;
    std::size_t Leftover = 0;
};

// Feeds the input in pieces of `step` bytes, then ends the connection when `close` is set.
Parsed Parse(std::string_view input, std::size_t step, bool close = false, bool noBody = false, std::size_t cap = 1024) {
    // cap bounds the header block and the chunked trailers (see the cap tests below). noBody tells
    // the parser that the answer has no body whatever its length header says, as for a HEAD
    // request.
    HttpResponseParser parser(cap, noBody);
    Parsed out;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::string_view piece = input.substr(pos, step);
        std::size_t used = 0;
        // Feed may take only part of a piece, so the inner loop feeds the rest again until the
        // piece is used up or the parser reaches Complete or Failed. Bytes after the answer's end
        // are therefore never offered.
        while (used < piece.size() && (parser.Current() == State::Head || parser.Current() == State::Body)) {
            std::size_t n = parser.Feed(piece.substr(used), out.Body);
            // A zero return ends the inner loop so it cannot spin; the check below then stops all
            // further feeding.
            if (n == 0) break;
            used += n;
        }
        pos += used;
        // A piece left partly unused means the parser has stopped taking bytes, so later pieces
        // are not fed and count as leftover.
        if (used < piece.size()) break;
    }
    // Leftover lets a test prove that the parser did not swallow the start of a following answer.
    out.Leftover = input.size() - pos;
    // End marks the connection as closed. It settles a body read until close, or turns an
    // unfinished answer into a ConnectionLost failure.
    if (close) parser.End();
    out.Final = parser.Current();
    out.Status = parser.Status();
    out.Reason = parser.Reason();
    out.Headers = parser.Headers();
    out.Kind = parser.Error().Kind;
    out.KeepAlive = parser.KeepAlive();
    out.Length = parser.ContentLength();
    return out;
}

}  // namespace

// One chunked answer with a chunk extension and a trailer is cut at several piece sizes, down to
// single bytes. Chunk sizes, extensions and trailers must parse the same however they are split,
// and trailer fields must not be merged into Headers.
TEST(HttpResponseParserTest, SameResultWhateverThePieces) {
    const std::string input =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n";
    // A step of 4096 exceeds the input, so that case feeds everything in one call.
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        auto p = Parse(input, step);
        EXPECT_EQ(p.Final, State::Complete) << step;
        EXPECT_EQ(p.Status, 200) << step;
        EXPECT_EQ(p.Body, "hello, world") << step;
        EXPECT_EQ(p.Headers.Get("content-type"), "text/plain") << step;
        EXPECT_FALSE(p.Headers.Has("Trailer")) << step;
        EXPECT_TRUE(p.KeepAlive) << step;
        EXPECT_EQ(p.Leftover, 0u) << step;
    }
}

// Each case covers one framing rule: Content-Length, statuses that never carry a body (204, 304),
// reading until close, Connection and the HTTP version deciding reuse, chunked taking precedence
// over Content-Length with no reuse, bare line feeds, a leading blank line, and skipping 1xx
// interim answers.
TEST(HttpResponseParserTest, Framings) {
    // close says whether Parse calls End after feeding; keepAlive is compared only when the
    // expected state is Complete.
    struct Case {
        const char* name;
        std::string input;
        bool close;
        State state;
        std::string body;
        bool keepAlive;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, State::Complete, "abc", true},
             {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, State::Complete, "", true},
             {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Complete, "", true},
             {"304 ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, State::Complete, "", true},
             {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, State::Complete, "all of it", false},
             {"until close, not yet closed", "HTTP/1.1 200 OK\r\n\r\nsome", false, State::Body, "some", false},
             {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, State::Complete, "x", false},
             {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, State::Complete, "x", false},
             {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, State::Complete, "x", true},
             {"both framings: chunked wins, no reuse", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", false, State::Complete, "z", false},
             {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, State::Complete, "ok", true},
             {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n!", false, State::Complete, "!", true},
             {"blank line before status", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n.", false, State::Complete, ".", true},
             {"equal repeated lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", false, State::Complete, "ab", true},
             {"chunk extension and upper-case hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA;name=\"v\"\r\n0123456789\r\n0\r\n\r\n", false, State::Complete, "0123456789", true},
         }) {
        // A fixed piece size of 5 splits most status and header lines in the middle.
        auto p = Parse(c.input, 5, c.close);
        EXPECT_EQ(p.Final, c.state) << c.name;
        EXPECT_EQ(p.Body, c.body) << c.name;
        // The unclosed read-until-close case stays in Body, so its reuse verdict is left out of
        // the comparison.
        if (c.state == State::Complete) {
            EXPECT_EQ(p.KeepAlive, c.keepAlive) << c.name;
        }
    }
}

TEST(HttpResponseParserTest, StopsAtTheEndOfTheAnswer) {
    // Two answers arrive back to back. With Content-Length 2 the parser completes after "ab" and
    // leaves the 17 bytes of the next status line, CRLF included, unconsumed.
    auto p = Parse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP/1.1 200 OK\r\n", 4096);
    EXPECT_EQ(p.Final, State::Complete);
    EXPECT_EQ(p.Body, "ab");
    EXPECT_EQ(p.Leftover, 17u);
}

TEST(HttpResponseParserTest, NoBodyForHead) {
    // With noBody set, a Content-Length of 500 is still reported through ContentLength, but no
    // body bytes are awaited. The answer completes at the blank line and the connection stays
    // reusable.
    auto p = Parse("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 4096, false, true);
    EXPECT_EQ(p.Final, State::Complete);
    EXPECT_TRUE(p.KeepAlive);
    EXPECT_EQ(p.Length, 500u);
}

TEST(HttpResponseParserTest, StatusLineAndHeaders) {
    // The reason phrase is kept as sent after the space that follows the code, inner and trailing
    // spaces included. Header values are trimmed, repeated names are kept in order and matched
    // without regard to case, folded continuation lines are joined with single spaces, and an
    // empty value stays empty.
    auto p = Parse("HTTP/1.1 404 Not  Found \r\nX-A:  one \r\nx-a: two\r\nFolded: first\r\n  second\r\n\tthird\r\nEmpty:\r\nContent-Length: 0\r\n\r\n", 3);
    ASSERT_EQ(p.Final, State::Complete);
    EXPECT_EQ(p.Status, 404);
    EXPECT_EQ(p.Reason, "Not  Found ");
    EXPECT_EQ(p.Headers.GetAll("X-A"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(p.Headers.Get("Folded"), "first second third");
    EXPECT_EQ(p.Headers.Get("Empty"), "");
    EXPECT_EQ(p.Length, 0u);

    // A status line without a reason phrase, with nothing after the code, is accepted with an
    // empty reason.
    auto bare = Parse("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 1);
    EXPECT_EQ(bare.Final, State::Complete);
    EXPECT_EQ(bare.Reason, "");

    // Bytes outside ASCII pass through as they came (no UTF-8 is required of a header).
    auto latin = Parse("HTTP/1.1 200 \xC3\x28\r\nX-Name: caf\xE9\r\nContent-Length: 2\r\n\r\n\xFF\xFE", 2);
    EXPECT_EQ(latin.Final, State::Complete);
    EXPECT_EQ(latin.Reason, "\xC3\x28");
    EXPECT_EQ(latin.Headers.Get("X-Name"), "caf\xE9");
    EXPECT_EQ(latin.Body, "\xFF\xFE");
}

// Each malformed answer must end Failed with the given kind. ProtocolError covers syntax and
// framing errors, TooLarge covers a head or trailers over the default 1024-byte cap, and
// ConnectionLost covers End arriving before the answer is complete.
TEST(HttpResponseParserTest, MalformedAnswersFail) {
    struct Case {
        const char* name;
        std::string input;
        bool close;
        HttpErrorKind kind;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"not HTTP", "HTP/1.1 200 OK\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"space before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"fold before any field", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"stray carriage return", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"NUL in value", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 26), false, HttpErrorKind::ProtocolError},
             {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, HttpErrorKind::ProtocolError},
             {"length list disagrees", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nab", false, HttpErrorKind::ProtocolError},
             {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"length with sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", false, HttpErrorKind::ProtocolError},
             {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, HttpErrorKind::ProtocolError},
             {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false, HttpErrorKind::ProtocolError},
             {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", false, HttpErrorKind::ProtocolError},
             {"endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(2000, '0'), false, HttpErrorKind::ProtocolError},
             {"chunk without line break", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY", false, HttpErrorKind::ProtocolError},
             {"header block past the cap", "HTTP/1.1 200 OK\r\nBig: " + std::string(2000, 'a') + "\r\n\r\n", false, HttpErrorKind::TooLarge},
             {"many small headers past the cap", "HTTP/1.1 200 OK\r\n" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "A: b\r\n"; return s; }() + "\r\n", false, HttpErrorKind::TooLarge},
             {"trailers past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(2000, 't') + "\r\n\r\n", false, HttpErrorKind::TooLarge},
             {"closed before answering", "", true, HttpErrorKind::ConnectionLost},
             {"closed in the head", "HTTP/1.1 200 OK\r\nContent-", true, HttpErrorKind::ConnectionLost},
             {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, HttpErrorKind::ConnectionLost},
             {"truncated chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, HttpErrorKind::ConnectionLost},
             {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", true, HttpErrorKind::ConnectionLost},
         }) {
        // Feeding one byte at a time and feeding the whole input at once must give the same
        // failure and kind.
        for (std::size_t step : {1u, 4096u}) {
            auto p = Parse(c.input, step, c.close);
            // Reports the case name alone once, so a failing case stands out even where the
            // expectations below say more.
            if (p.Final != State::Failed) ADD_FAILURE() << c.name;
            EXPECT_EQ(p.Final, State::Failed) << c.name << " step " << step;
            EXPECT_EQ(p.Kind, c.kind) << c.name << " step " << step;
        }
    }
}

TEST(HttpResponseParserTest, HeaderCapCountsTheWholeBlock) {
    // 38 bytes of head: a cap of 38 takes it, 37 does not.
    std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(input.size(), 38u);
    // Byte-by-byte feeding must hit the same boundary, so the count does not depend on how the
    // head arrives.
    EXPECT_EQ(Parse(input, 1, false, false, 38).Final, State::Complete);
    EXPECT_EQ(Parse(input, 1, false, false, 37).Final, State::Failed);
    // Fed whole, the head over the cap fails as TooLarge rather than as ProtocolError.
    EXPECT_EQ(Parse(input, 4096, false, false, 37).Kind, HttpErrorKind::TooLarge);
}

// Once Failed, Feed consumes nothing. End then keeps the first error and does not replace it with
// ConnectionLost.
TEST(HttpResponseParserTest, FailedParserTakesNothingMore) {
    HttpResponseParser parser(1024, false);
    std::string body;
    parser.Feed("BAD\r\n", body);
    ASSERT_EQ(parser.Current(), State::Failed);
    EXPECT_EQ(parser.Feed("HTTP/1.1 200 OK\r\n\r\n", body), 0u);
    parser.End();
    EXPECT_EQ(parser.Error().Kind, HttpErrorKind::ProtocolError);
}
