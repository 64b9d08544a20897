/*
 * Tests the streaming side of HttpClient. Open returns the status, the declared length and a body
 * stream as soon as the head arrives, and the caller then pulls the body with Read calls, each
 * bounded by its own Deadline. ReadAll is the shared drain loop that most tests use. The tests
 * check the body bytes, the return of the connection to the pool after a full read, the missing
 * length for coded or chunked replies, and four ways a stalled body can end: time-out, stop token,
 * Shutdown, or destruction of the client.
 */
#include <array>

#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Base;
using namespace Veridane::Http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Veridane::Testing::ClientTest;

namespace {

// Reads fixed-size blocks until Read returns 0 or fails, and returns the bytes gathered so far
// even after a failure. Tests that expect an error pass last, which receives the final Read
// result, either the zero or the error.
std::string ReadAll(HttpBodyStream& body, std::size_t block, const Deadline& deadline, HttpResult<std::size_t>* last = nullptr) {
    std::string all;
    std::string buffer(block, '\0');
    for (;;) {
        auto read = body.Read(buffer, deadline);
        if (last) *last = read;
        // An error ends the loop without failing the test, so the caller decides from last whether
        // the stop was expected.
        if (!read.Ok() || *read.Value == 0) return all;
        EXPECT_LE(*read.Value, block);
        all.append(buffer.data(), *read.Value);
    }
}

}  // namespace

TEST_F(ClientTest, OpenGivesTheHeadThenStreamsTheBody) {
    HttpClient client;
    auto opened = client.Open(Get(standIn.HttpsUrl("/download/300000")));
    ASSERT_TRUE(opened.Ok()) << opened.Error.Message;
    EXPECT_EQ(opened.Value->Status, 200);
    EXPECT_EQ(opened.Value->ContentLength, 300'000u);
    std::string body = ReadAll(*opened.Value->Body, 81'920, Deadline::After(10s));
    ASSERT_EQ(body.size(), 300'000u);
    // Samples every 997th byte against the expected pattern, where byte i is i*7 mod 251; for
    // example, i=997 gives 6979 mod 251 = 202.
    for (std::size_t i = 0; i < body.size(); i += 997) ASSERT_EQ(static_cast<unsigned char>(body[i]), i * 7 % 251);
    // Read to its end, the connection went back to the pool.
    EXPECT_EQ(client.PooledConnections(), 1u);
}

TEST_F(ClientTest, CodedOrChunkedBodiesHaveNoDeclaredLength) {
    standIn.Script(R"({"path":"/gz","answers":[{"pattern":50000,"encoding":"gzip"}]})");
    standIn.Script(R"({"path":"/ch","answers":[{"pattern":50000,"framing":"chunked"}]})");
    HttpClient client;
    // The gzip reply and the chunked reply both carry no declared length, so ContentLength is
    // empty, yet each still reads to the full 50000 bytes.
    for (const char* path : {"/gz", "/ch"}) {
        auto opened = client.Open(Get(standIn.HttpUrl(path)));
        ASSERT_TRUE(opened.Ok()) << path;
        EXPECT_FALSE(opened.Value->ContentLength) << path;
        EXPECT_EQ(ReadAll(*opened.Value->Body, 4096, Deadline::After(10s)).size(), 50'000u) << path;
    }
}

TEST_F(ClientTest, OpenWaitsOnlyForTheHead) {
    // The head comes at once and the body stalls after half of it: Open returns within the
    // request's time-out, and only the deadline given to Read bounds the body.
    standIn.Script(R"({"path":"/stall","answers":[{"pattern":100000,"stallMs":30000}]})");
    HttpClient client;
    auto request = Get(standIn.HttpsUrl("/stall"));
    request.Timeout = 2s;
    auto opened = client.Open(request);
    ASSERT_TRUE(opened.Ok()) << opened.Error.Message;
    // Sleeping 500ms past the 2s request time-out before the first Read shows that the time-out
    // stopped counting once Open returned.
    std::this_thread::sleep_for(2500ms);
    std::string half(50'000, '\0');
    std::size_t got = 0;
    while (got < half.size()) {
        auto read = opened.Value->Body->Read(std::span(half).subspan(got), Deadline::After(20s));
        ASSERT_TRUE(read.Ok()) << "the request's time-out does not reach the body: " << read.Error.Message;
        ASSERT_GT(*read.Value, 0u);
        got += *read.Value;
    }
    std::array<char, 16> more;
    auto start = Clock::now();
    auto stalled = opened.Value->Body->Read(more, Deadline::After(500ms));
    ASSERT_FALSE(stalled.Ok());
    EXPECT_EQ(stalled.Error.Kind, HttpErrorKind::TimedOut);
    EXPECT_GE(Clock::now() - start, 450ms);
    // A failed body stays failed.
    EXPECT_FALSE(opened.Value->Body->Read(more, Deadline::After(1s)).Ok());
}

TEST_F(ClientTest, ReadingTheBodyCanBeCancelled) {
    standIn.Script(R"({"path":"/stall","answers":[{"pattern":100000,"stallMs":4000}]})");
    HttpClient client;
    auto opened = client.Open(Get(standIn.HttpUrl("/stall")));
    ASSERT_TRUE(opened.Ok());
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    HttpResult<std::size_t> last;
    // This Deadline comes from the stop token alone and has no time limit. The canceller thread
    // stops it after 300ms, inside the 4s stall, so last must hold Cancelled.
    ReadAll(*opened.Value->Body, 8192, Deadline(stop.get_token()), &last);
    ASSERT_FALSE(last.Ok());
    EXPECT_EQ(last.Error.Kind, HttpErrorKind::Cancelled);
}

TEST_F(ClientTest, ShutdownEndsABodyStillStreaming) {
    standIn.Script(R"({"path":"/stall","answers":[{"pattern":100000,"stallMs":4000}]})");
    HttpClient client;
    auto opened = client.Open(Get(standIn.HttpUrl("/stall")));
    ASSERT_TRUE(opened.Ok());
    // Shutdown runs on another thread while the main thread is blocked in Read; the 2s bound shows
    // it ended the read well before the 4s stall or the 10s deadline.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        client.Shutdown();
    });
    HttpResult<std::size_t> last;
    auto start = Clock::now();
    ReadAll(*opened.Value->Body, 8192, Deadline::After(10s), &last);
    ASSERT_FALSE(last.Ok());
    EXPECT_EQ(last.Error.Kind, HttpErrorKind::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ClientTest, ABodyReadAfterItsClientIsGoneIsCancelled) {
    std::unique_ptr<HttpBodyStream> body;
    {
        HttpClient client;
        auto opened = client.Open(Get(standIn.HttpUrl("/download/1000")));
        ASSERT_TRUE(opened.Ok());
        // The body is moved out of the Open result so that it outlives the client. The client is
        // destroyed at the closing brace, and the test expects the final Read to fail as
        // Cancelled, whatever part of the 1000 bytes ReadAll gathered first.
        body = std::move(opened.Value->Body);
    }
    HttpResult<std::size_t> last;
    std::string got = ReadAll(*body, 100, Deadline::After(5s), &last);
    ASSERT_FALSE(last.Ok());
    EXPECT_EQ(last.Error.Kind, HttpErrorKind::Cancelled);
}
