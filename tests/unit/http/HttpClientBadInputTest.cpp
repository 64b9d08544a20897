#include "tests/unit/http/ClientTest.h"

using namespace Veridane::Http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Veridane::Testing::ClientTest;

// Every hostile or broken answer ends in one error within the time limit, and the connection
// it came on is never pooled.
TEST_F(ClientTest, HostileAnswersEndInOneError) {
    struct Case {
        const char* name;
        std::string answer;
        HttpErrorKind kind;
    };
    // One header value of 70 KiB, which must end in TooLarge under the client's own header cap,
    // since this test sets none.
    const std::string bigHeader = std::string(R"({"headers":[["X-Big",")") + std::string(70 * 1024, 'a') + R"("]]})";
    // Broken syntax or framing is ProtocolError, a connection that ends before the promised bytes
    // is ConnectionLost, a size limit passed is TooLarge, and stalls of 8 s against the 3 s limit
    // are TimedOut; the bomb would expand to 256 MiB, far past the 1 MiB body cap.
    for (const auto& c : std::initializer_list<Case>{
             {"malformed status line", R"({"raw":"HTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})", HttpErrorKind::ProtocolError},
             {"garbage instead of HTTP", R"({"raw":"\u0016\u0003\u0001 not http at all\r\n\r\n"})", HttpErrorKind::ProtocolError},
             {"bad chunk size", R"({"raw":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n","close":false})", HttpErrorKind::ProtocolError},
             {"truncated length body", R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"})", HttpErrorKind::ConnectionLost},
             {"truncated chunked body", R"({"pattern":50000,"framing":"chunked","drop":"mid-body"})", HttpErrorKind::ConnectionLost},
             {"dropped after the head", R"({"pattern":50000,"drop":"after-head"})", HttpErrorKind::ConnectionLost},
             {"dropped before answering", R"({"drop":"before"})", HttpErrorKind::ConnectionLost},
             {"header block past the cap", bigHeader, HttpErrorKind::TooLarge},
             {"gzip bomb", R"({"bomb":268435456})", HttpErrorKind::TooLarge},
             {"corrupt gzip", R"({"body":"this is not gzip","headers":[["Content-Encoding","gzip"]]})", HttpErrorKind::ProtocolError},
             {"coding not asked for", R"({"body":"x","headers":[["Content-Encoding","br"]]})", HttpErrorKind::ProtocolError},
             {"conflicting lengths", R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nhello","close":false})", HttpErrorKind::ProtocolError},
             {"switching protocols", R"({"raw":"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n","close":false})", HttpErrorKind::ProtocolError},
             {"server stops sending", R"({"pattern":50000,"stallMs":8000})", HttpErrorKind::TimedOut},
             {"server never answers", R"({"delayMs":8000})", HttpErrorKind::TimedOut},
         }) {
        standIn.Reset();
        // repeat keeps the answer for both the plain and the TLS attempt.
        standIn.Script(R"({"path":"/bad","repeat":true,"answers":[)" + c.answer + "]}");
        for (bool secure : {false, true}) {
            HttpClientOptions options;
            // Long enough for a loaded machine to make every answer, short of the stalls.
            options.RequestTimeout = 3000ms;
            options.MaxBodyBytes = 1 << 20;
            HttpClient client(options);
            auto start = Clock::now();
            auto result = client.Send(Get(secure ? standIn.HttpsUrl("/bad") : standIn.HttpUrl("/bad")));
            auto took = Clock::now() - start;
            ASSERT_FALSE(result.Ok()) << c.name << (secure ? " (TLS)" : "");
            EXPECT_EQ(result.Error.Kind, c.kind) << c.name << (secure ? " (TLS)" : "") << ": " << result.Error.Message;
            EXPECT_FALSE(result.Error.Message.empty()) << c.name;
            // 6 s is twice the request limit, so a stall must be cut off near 3 s and not run for
            // its full 8 s.
            EXPECT_LT(took, 6s) << c.name;
            EXPECT_EQ(client.PooledConnections(), 0u) << c.name;
        }
    }
}

TEST_F(ClientTest, TheNextRequestAfterAFailureWorks) {
    // The chunk size "zz" is invalid, and close:false leaves the socket open, so only the client
    // can decide to drop it.
    standIn.Script(R"({"path":"/bad","answers":[{"raw":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n","close":false}]})");
    HttpClient client;
    ASSERT_FALSE(client.Send(Get(standIn.HttpUrl("/bad"))).Ok());
    auto next = client.Send(Get(standIn.HttpUrl("/echo")));
    ASSERT_TRUE(next.Ok()) << next.Error.Message;
    auto log = standIn.Requests();
    ASSERT_EQ(log.size(), 2u);
    // Different connection ids in the log show the failed connection was not reused.
    EXPECT_NE(log[0].Connection, log[1].Connection);
}
