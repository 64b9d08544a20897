/*
 * Checks DnsWire's message building and response check, then times UDP queries against a local
 * responder. Query must encode a name with the given id, turn each non-ASCII character into one
 * question mark, and refuse empty or over-63-byte labels. IsResponse needs a full 12-byte header,
 * the matching id and the response bit. The Responder class serves on its own thread and echoes
 * each query back as an answer. In one mode it first sends a wrong-id answer 150 ms early, so that
 * TimeUdp's filtering and timing can be measured.
 */
#include "core/DnsWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/Udp.h"

namespace Veridane::Core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DnsWireQuery, BuildsTheRecursiveAQuestion) {
    const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x02, 0x61, 0x62, 0x02, 0x63, 0x64, 0x00, 0x00, 0x01, 0x00, 0x01};
    // All three spellings must give the same bytes, so any number of trailing dots is dropped.
    EXPECT_EQ(DnsWire::Query("ab.cd.", 0x1234), expected);
    EXPECT_EQ(DnsWire::Query("ab.cd", 0x1234), expected);
    EXPECT_EQ(DnsWire::Query("ab.cd...", 0x1234), expected);
}

TEST(DnsWireQuery, EncodesEachNonAsciiCharacterAsOneQuestionMark) {
    // Each multi-byte UTF-8 sequence becomes a single 0x3F byte, so the first label is 4 bytes
    // long.
    Bytes message = DnsWire::Query("caf\xC3\xA9.d\xF0\x9F\x98\x80", 0);
    const Bytes labels = {4, 'c', 'a', 'f', 0x3F, 2, 'd', 0x3F, 0};
    // The slice drops the first 12 and the last 4 bytes of the message, leaving the encoded
    // labels.
    EXPECT_EQ(Bytes(message.begin() + 12, message.end() - 4), labels);
    // A lone 0xFF byte also becomes a single question mark.
    message = DnsWire::Query("a\xFF" "b.cd", 0);
    EXPECT_EQ(Bytes(message.begin() + 12, message.begin() + 16), (Bytes{3, 'a', 0x3F, 'b'}));
}

TEST(DnsWireQuery, RefusesEmptyAndOverlongLabels) {
    std::string label63(63, 'x');
    EXPECT_EQ(DnsWire::Query(label63 + ".com", 1)[12], 63);
    // 62 letters plus one encoded character make 63 bytes after encoding, which is still allowed;
    // offset 12 holds the first label's length.
    EXPECT_EQ(DnsWire::Query(std::string(62, 'x') + "\xC3\xA9.com", 1)[12], 63) << "bytes after encoding count";
    // Every refused name must give the same message and name "domain" as the argument.
    for (std::string name : {std::string(""), std::string("."), std::string(".a.com"), std::string("a..com"),
                             std::string(64, 'x') + ".com", "a." + std::string(64, 'y')}) {
        try {
            (void)DnsWire::Query(name, 1);
            ADD_FAILURE() << "accepted " << name;
        } catch (const ArgumentError& error) {
            EXPECT_STREQ(error.what(), "Invalid domain name");
            EXPECT_EQ(error.Argument(), "domain");
        }
    }
}

TEST(DnsWireIsResponse, NeedsAHeaderTheIdAndTheResponseBit) {
    Bytes header12 = {0xAB, 0xCD, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        Bytes message;
        std::uint16_t id;
        bool response;
    };
    // A message one byte short of the header fails, as does an id off by one or an echoed query. A
    // header of all 0xFF bytes passes with id 0xFFFF.
    const Case cases[] = {
        {header12, 0xABCD, true},  // a name-error answer still counts
        {Bytes(header12.begin(), header12.begin() + 11), 0xABCD, false},
        {header12, 0xABCE, false},
        {DnsWire::Query("a.com", 0xABCD), 0xABCD, false},  // the query echoed back
        {{}, 0, false},
        {Bytes(12, 0xFF), 0xFFFF, true},
    };
    for (const auto& c : cases) EXPECT_EQ(DnsWire::IsResponse(c.message, c.id), c.response) << c.message.size();
}

// A resolver on the loopback address that answers each query as it is told.
class Responder {
public:
    enum class Mode { WrongIdFirst, Silent };

    // Port 0 lets the system choose a free port. thread_ is declared after socket_, so it starts
    // only once the socket exists, and it is stopped and joined before the socket is destroyed.
    explicit Responder(Mode mode)
        : socket_(*Os::UdpSocket::Bind(*Os::IpAddress::Parse("127.0.0.1"), 0)),
          thread_([this, mode](std::stop_token stop) { Serve(mode, stop); }) {}

    std::uint16_t Port() const { return socket_.LocalPort(); }
    int Queries() const { return queries_; }

private:
    void Serve(Mode mode, std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Each receive waits at most 200 ms, so the loop notices a stop request promptly.
            auto received = socket_.Receive(Base::Deadline(stop, std::chrono::milliseconds(200)));
            if (!received.Ok()) continue;
            // Queries are counted in Silent mode too, so tests can confirm that exactly one query
            // was sent.
            ++queries_;
            if (mode == Mode::Silent) continue;
            auto& query = received.Datagram->Bytes;
            // The answer is the query with the top bit of its third byte set.
            Bytes answer = query;
            answer[2] |= 0x80;
            Bytes wrong = answer;
            // The wrong answer also flips the lowest bit of the second byte, so its id differs by
            // one.
            wrong[1] ^= 0x01;
            (void)socket_.SendTo(received.Datagram->From, received.Datagram->FromPort, wrong);
            // The 150 ms gap lets a test tell whether TimeUdp waited past the wrong-id reply.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            (void)socket_.SendTo(received.Datagram->From, received.Datagram->FromPort, answer);
        }
    }

    Os::UdpSocket socket_;
    // Atomic because the serving thread increments it while the test thread reads it.
    std::atomic<int> queries_ = 0;
    std::jthread thread_;
};

TEST(DnsWireTimeUdp, WaitsForTheAnswerWithItsOwnId) {
    Responder responder(Responder::Mode::WrongIdFirst);
    auto ms = DnsWire::TimeUdp("127.0.0.1", "probe.example", std::chrono::seconds(5), {}, responder.Port());
    ASSERT_TRUE(ms);
    // At least 140 ms shows that the reply sent 150 ms earlier with another id was ignored.
    EXPECT_GE(*ms, 140) << "the answer with another id was passed over";
    EXPECT_LT(*ms, 5000);
    EXPECT_EQ(responder.Queries(), 1);
}

TEST(DnsWireTimeUdp, GivesNoneWhenNoAnswerComesInTime) {
    Responder responder(Responder::Mode::Silent);
    auto start = std::chrono::steady_clock::now();
    auto ms = DnsWire::TimeUdp("127.0.0.1", "probe.example", std::chrono::milliseconds(300), {}, responder.Port());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ms);
    // The call must wait out the full 300 ms limit; 290 ms allows 10 ms of timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_EQ(responder.Queries(), 1);
}

TEST(DnsWireTimeUdp, StopsWhenTheTokenFires) {
    Responder responder(Responder::Mode::Silent);
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto ms = DnsWire::TimeUdp("127.0.0.1", "probe.example", std::chrono::seconds(30), stop.get_token(),
                               responder.Port());
    EXPECT_FALSE(ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DnsWireTimeUdp, LooksUpNoNamesAndSendsNothingForThem) {
    // The responder answers whatever reaches it, so a query sent for one of these would come
    // back as a time well inside the limit.
    Responder responder(Responder::Mode::WrongIdFirst);
    // Host names and malformed addresses must give none without sending anything, since only
    // literal IP addresses are used.
    for (const char* server : {"localhost", "dns.example", "", "127.0.0.1.", "999.1.1.1"})
        EXPECT_FALSE(DnsWire::TimeUdp(server, "probe.example", std::chrono::seconds(10), {}, responder.Port())) << server;
    // With a host-name server and an empty probe name the result is none rather than an
    // ArgumentError, which shows the server is checked first.
    EXPECT_FALSE(DnsWire::TimeUdp("localhost", "", std::chrono::seconds(10), {}, responder.Port()))
        << "the name is not looked at before the server";
    // One real query after them: once its answer is back, anything sent before it has arrived too.
    ASSERT_TRUE(DnsWire::TimeUdp("127.0.0.1", "probe.example", std::chrono::seconds(10), {}, responder.Port()));
    // A count of one means none of the refused calls sent a datagram.
    EXPECT_EQ(responder.Queries(), 1);
}

TEST(DnsWireTimeUdp, AnInvalidNameReachesTheCaller) {
    Responder responder(Responder::Mode::WrongIdFirst);
    EXPECT_THROW((void)DnsWire::TimeUdp("127.0.0.1", "a..b", std::chrono::seconds(1), {}, responder.Port()),
                 ArgumentError);
}

TEST(DnsWireTimeUdp, WorksOverIpv6Too) {
    auto local = Os::UdpSocket::Bind(*Os::IpAddress::Parse("::1"), 0);
    // The test is skipped when ::1 cannot be bound.
    if (!local) GTEST_SKIP() << "this machine has no IPv6 loopback";
    // A one-shot server answers a single query within 5 seconds and then ends.
    std::jthread server([&](std::stop_token stop) {
        auto received = local->Receive(Base::Deadline(stop, std::chrono::seconds(5)));
        if (!received.Ok()) return;
        Bytes answer = received.Datagram->Bytes;
        answer[2] |= 0x80;
        (void)local->SendTo(received.Datagram->From, received.Datagram->FromPort, answer);
    });
    EXPECT_TRUE(DnsWire::TimeUdp("::1", "probe.example", std::chrono::seconds(5), {}, local->LocalPort()));
}

}  // namespace
}  // namespace Veridane::Core
