// The listener against whichever pipe the build has: the simulated one natively, the real one
// under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pipe.h"
#include "platform/PipeListener.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/ListenerFixtures.h"

namespace Veridane::Platform {
namespace {

using namespace std::chrono_literals;
using namespace ListenerFixtures;

// Clients that keep writing once their reply is in are ended, and meanwhile every other client's
// exchange is answered: no connection's data keeps the listener from the others. A writer that is
// ended only by its connection's limit is not counted: it waits for its end half that limit, which
// is short so that such a fault shows in seconds.
TEST(PipeListener, ClientsThatKeepWritingAfterTheirReplyAreEndedWhileOthersAreServed) {
    constexpr auto Limit = 6s;
    Serving serving(Limit);
    constexpr int Writers = 16;
    std::atomic<int> ended = 0;
    std::atomic<int> replied = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < Writers; ++i) {
        writers.emplace_back([&] {
            auto client = Client();
            if (!client || Pipe::WriteLine(*client, "w", Base::Deadline::After(10s))) return;
            if (Pipe::ReadLine(*client, Base::Deadline::After(30s)).Text != "got w") return;
            ++replied;
            const std::string chunk(4096, 'x');
            Base::Deadline deadline = Base::Deadline::After(Limit / 2);
            while (client->Write(chunk, deadline).Ok()) {
            }
            if (!deadline.Over()) ++ended;
        });
    }
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        std::string request = "other " + std::to_string(i);
        auto client = Client();
        ASSERT_TRUE(client);
        ASSERT_FALSE(Pipe::WriteLine(*client, request, Base::Deadline::After(10s)));
        // The tray's own time limit for a status.
        answered += Pipe::ReadLine(*client, Base::Deadline::After(4s)).Text == "got " + request;
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(replied.load(), Writers);
    EXPECT_EQ(ended.load(), Writers) << "a client that writes after its reply is let go";
}

// While its request is held, a client may send about as much as the pipe's buffer holds and
// still get its reply; one that sends more is let go, and its request hears so.
TEST(PipeListener, AfterItsLineAClientMaySendABufferfulButNoMore) {
    struct Case {
        const char* name;
        std::size_t extra;
        bool replied;
    };
    const Case cases[] = {
        {"a little more", 1000, true},
        {"more than the pipe's buffer", 70'000, false},
    };
    for (const Case& c : cases) {
        Holding holding(10min);
        auto client = Client();
        ASSERT_TRUE(client) << c.name;
        std::thread writer([&] { (void)client->Write("held\n" + std::string(c.extra, 'x'), Base::Deadline::After(10s)); });
        auto request = holding.Next();
        ASSERT_TRUE(request) << c.name;
        if (c.replied) {
            writer.join();
            request->Reply("ok");
            EXPECT_EQ(Pipe::ReadLine(*client, Base::Deadline::After(10s)).Text, "ok") << c.name;
        } else {
            EXPECT_TRUE(Testing::Eventually([&] { return request->Ended(); })) << c.name;
            writer.join();
            request->Reply("too late");
            EXPECT_EQ(ReadToEnd(*client, Base::Deadline::After(10s)), std::make_pair(std::string(), true)) << c.name;
        }
    }
}

// Bytes a client sent after its line while its request was held never cut its reply off: letting
// go of a client throws away what it has not read, so it is let go only once it lets go itself.
TEST(PipeListener, AClientThatSentMoreWhileHeldReadsItsWholeReply) {
    Holding holding(10min);
    const std::string reply = "ok " + std::string(2'000, 'r');
    for (int round = 0; round < 20; ++round) {
        auto client = Client();
        ASSERT_TRUE(client) << round;
        ASSERT_FALSE(Pipe::WriteLine(*client, "held", Base::Deadline::After(10s))) << round;
        auto request = holding.Next();
        ASSERT_TRUE(request) << round;
        ASSERT_TRUE(client->Write(std::string(1'000, 'x'), Base::Deadline::After(10s)).Ok()) << round;
        request->Reply(reply);
        EXPECT_EQ(Pipe::ReadLine(*client, Base::Deadline::After(10s)).Text, reply) << round;
    }
}

// What the lines being read hold is bounded in all, not only per connection: past the budget the
// connection whose line holds the most is closed, while short lines and other clients are served.
TEST(PipeListener, PastTheLinesBudgetTheConnectionHoldingTheMostIsClosed) {
    // Each listener thread's half holds two of the long lines' room, not three.
    Serving serving(60s, 256 << 10);
    constexpr int Long = 10;
    std::vector<std::unique_ptr<PipeClientEnd>> longs;
    for (int i = 0; i < Long; ++i) {
        longs.push_back(Client());
        ASSERT_TRUE(longs.back()) << i;
        ASSERT_TRUE(longs.back()->Write(std::string(60'000, 'x'), Base::Deadline::After(10s)).Ok()) << i;
    }
    std::vector<std::unique_ptr<PipeClientEnd>> shorts;
    for (int i = 0; i < 4; ++i) {
        shorts.push_back(Client());
        ASSERT_TRUE(shorts.back()) << i;
        ASSERT_TRUE(shorts.back()->Write("short " + std::string(3'000, 's'), Base::Deadline::After(10s)).Ok()) << i;
    }
    auto other = Client();
    ASSERT_TRUE(other);
    ASSERT_FALSE(Pipe::WriteLine(*other, "status", Base::Deadline::After(10s)));
    EXPECT_EQ(Pipe::ReadLine(*other, Base::Deadline::After(10s)).Text, "got status");
    for (std::size_t i = 0; i < shorts.size(); ++i) {
        ASSERT_FALSE(Pipe::WriteLine(*shorts[i], "", Base::Deadline::After(10s))) << i;
        EXPECT_EQ(Pipe::ReadLine(*shorts[i], Base::Deadline::After(10s)).Text, "got short " + std::string(3'000, 's'))
            << i;
    }
    // A long line's reading may still be on its way; the held ones are waited for all at once.
    std::atomic<int> closed = 0;
    std::vector<std::thread> readers;
    for (auto& client : longs)
        readers.emplace_back([&closed, &client] { closed += ReadToEnd(*client, Base::Deadline::After(5s)).second; });
    for (auto& reader : readers) reader.join();
    EXPECT_GE(closed.load(), Long - 4) << "no more than two long lines are held by each listener thread";
}

// A client that lets go while its request is held ends the request at once, not at its limit.
TEST(PipeListener, AClientThatLetsGoWhileItsRequestIsHeldEndsItAtOnce) {
    Holding holding(10min);
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_FALSE(Pipe::WriteLine(*client, "held", Base::Deadline::After(10s)));
    auto request = holding.Next();
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->Ended());
    client.reset();
    EXPECT_TRUE(Testing::Eventually([&] { return request->Ended(); }));
}

// Once its exchange is over a request reads nothing of its connection any more, which may serve
// the next client already.
TEST(PipeListener, ARequestWhoseExchangeIsOverTouchesNoOtherClient) {
    // One waiting end per listener thread: once the first exchange is over, the next two
    // clients take both, one of them the first's end made ready again.
    Holding holding(10min, 1);
    auto first = Client();
    ASSERT_TRUE(first);
    ASSERT_FALSE(Pipe::WriteLine(*first, "first", Base::Deadline::After(10s)));
    auto answered = holding.Next();
    ASSERT_TRUE(answered);
    answered->Reply("done");
    EXPECT_EQ(Pipe::ReadLine(*first, Base::Deadline::After(10s)).Text, "done");
    first.reset();
    ASSERT_TRUE(Testing::Eventually([&] { return answered->Ended(); }));

    std::vector<std::unique_ptr<PipeClientEnd>> next;
    std::vector<std::unique_ptr<PipeRequest>> held;
    for (int i = 0; i < 2; ++i) {
        next.push_back(Client());
        ASSERT_TRUE(next.back());
        ASSERT_FALSE(Pipe::WriteLine(*next.back(), "next", Base::Deadline::After(10s)));
        held.push_back(holding.Next());
        ASSERT_TRUE(held.back());
    }
    EXPECT_TRUE(answered->Ended());
    EXPECT_EQ(answered->ClientProcessId(), 0u) << "read after its exchange was over";
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->Ended());
        held[i]->Reply("next done");
        EXPECT_EQ(Pipe::ReadLine(*next[i], Base::Deadline::After(10s)).Text, "next done");
    }
}

TEST(PipeListener, EachRequestLineIsFramedAsReadLineFramesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        bool closeAfter;
        std::optional<std::string> line;  // none: closed without a request
    };
    const Case cases[] = {
        {"two lines in one write give the first", {"{\"a\":1}\n{\"b\":2}\n"}, false, "{\"a\":1}"},
        {"a line a byte at a time", {"s", "t", "a", "t", "u", "s", "\n"}, false, "status"},
        {"three bytes, then closed", {"abc"}, true, "abc"},
        {"a lone line feed is the empty text", {"\n"}, false, ""},
        {"invalid UTF-8 reads as U+FFFD", {"a\xff" "b\n"}, false, "a\xEF\xBF\xBD" "b"},
        {"the longest line that is always taken", {std::string(65'535, 'y') + "\n"}, false, std::string(65'535, 'y')},
        {"100,000 bytes without a line feed", {std::string(100'000, 'x')}, false, std::nullopt},
        {"closed at once", {}, true, std::nullopt},
    };
    // Writes the case's bytes as one client; a writer of more than the pipe's buffer waits for
    // the server to read, and fails once the server has given up.
    auto write = [](PipeClientEnd& client, const Case& c) {
        for (const std::string& bytes : c.writes) {
            if (!client.Write(bytes, Base::Deadline::After(10s)).Ok()) return;
            if (c.writes.size() > 1) std::this_thread::sleep_for(5ms);
        }
    };
    for (const Case& c : cases) {
        if (c.closeAfter) {
            // The first client's line, if it has one, is handed on by whichever of the listener's
            // threads serves its end, so it may come after the next client's reply. A client that
            // lets go before the server has connected its end is not served at all (the system's
            // connect fails), and a fresh end takes a client a moment before the server connects
            // it: a moment a busy machine can stretch past any wait. So a try in which the line
            // never came is made again with a longer wait; a listener that loses the line loses it
            // in every try.
            auto sorted = [](std::vector<std::string> lines) {
                std::sort(lines.begin(), lines.end());
                return lines;
            };
            std::vector<std::string> expected{"next"};
            if (c.line) expected = sorted({"next", *c.line});
            std::vector<std::string> lines;
            for (auto wait : {300ms, 1000ms, 3000ms, 10000ms}) {
                Serving serving(10s);
                auto client = Client();
                ASSERT_TRUE(client) << c.name;
                write(*client, c);
                std::this_thread::sleep_for(wait);
                client.reset();
                auto next = Client();
                ASSERT_TRUE(next) << c.name;
                ASSERT_FALSE(Pipe::WriteLine(*next, "next", Base::Deadline::After(10s))) << c.name;
                EXPECT_EQ(Pipe::ReadLine(*next, Base::Deadline::After(10s)).Text, "got next") << c.name;
                (void)Testing::Eventually([&] { return sorted(serving.Lines()) == expected; }, 10s);
                lines = sorted(serving.Lines());
                if (lines != std::vector<std::string>{"next"} || lines == expected) break;
            }
            EXPECT_EQ(lines, expected) << c.name;
            continue;
        }
        Serving serving(10s);
        auto client = Client();
        ASSERT_TRUE(client) << c.name;
        write(*client, c);
        if (c.line) {
            // However slow the machine, the reply comes; a second more then is long enough to
            // see a connection that ends too early, or anything sent after the reply.
            auto [reply, closed] = ReadToEnd(*client, Base::Deadline::After(10s), 1s);
            EXPECT_EQ(reply, "got " + *c.line + "\n") << c.name;
            EXPECT_FALSE(closed) << c.name << ": the client has not let go, and the limit is far";
            EXPECT_EQ(serving.Lines(), std::vector<std::string>{*c.line}) << c.name;
        } else {
            auto [reply, closed] = ReadToEnd(*client, Base::Deadline::After(10s));
            EXPECT_EQ(reply, "") << c.name;
            EXPECT_TRUE(closed) << c.name << ": closed without a word while the client holds its end";
            EXPECT_TRUE(serving.Lines().empty()) << c.name;
        }
    }
}

// Whatever a client does or fails to do, its connection is closed once its limit from the
// connect has passed, while the client still holds its end.
TEST(PipeListener, AConnectionIsClosedOnceItsLimitHasPassed) {
    struct Case {
        const char* name;
        std::string sent;
        std::string read;  // what the client reads before the end
    };
    const Case cases[] = {
        {"sends nothing", "", ""},
        {"sends half a line", "{\"command\":\"sta", ""},
        {"reads its reply and never lets go", "x\n", "got x\n"},
    };
    for (const Case& c : cases) {
        Serving serving(500ms);
        auto client = Client();
        ASSERT_TRUE(client) << c.name;
        auto connected = std::chrono::steady_clock::now();
        if (!c.sent.empty()) {
            ASSERT_TRUE(client->Write(c.sent, Base::Deadline::After(5s)).Ok()) << c.name;
        }
        auto [read, closed] = ReadToEnd(*client, Base::Deadline::After(10s));
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_GE(std::chrono::steady_clock::now() - connected, 400ms) << c.name << ": not before its limit";
    }
}

// A client that never reads its reply does not keep the server from answering the others.
TEST(PipeListener, ManyIdleClientsAndAnAnswerMeanwhile) {
    Serving serving(30s);
    std::vector<std::unique_ptr<PipeClientEnd>> idle;
    for (int i = 0; i < 200; ++i) {
        auto client = Client();
        ASSERT_TRUE(client) << i;
        if (i % 2 == 1) {
            ASSERT_FALSE(Pipe::WriteLine(*client, "never read", Base::Deadline::After(5s))) << i;
        }
        idle.push_back(std::move(client));
    }
    for (int i = 0; i < 5; ++i) {
        std::string request = "real " + std::to_string(i);
        auto client = Client();
        ASSERT_TRUE(client);
        ASSERT_FALSE(Pipe::WriteLine(*client, request, Base::Deadline::After(10s)));
        EXPECT_EQ(Pipe::ReadLine(*client, Base::Deadline::After(10s)).Text, "got " + request);
    }
}

TEST(PipeListener, TheStopClosesEveryEndAndAHeldRequestGetsNoReply) {
    std::stop_source stop;
    std::promise<std::unique_ptr<PipeRequest>> taken;
    auto listener = Pipe::Listen({4, 30s, 5s}, stop.get_token(),
                                 {[&](std::unique_ptr<PipeRequest> request) { taken.set_value(std::move(request)); },
                                  [](const PipeError&) {}});
    auto held = Client();
    ASSERT_TRUE(held);
    ASSERT_FALSE(Pipe::WriteLine(*held, "held", Base::Deadline::After(5s)));
    std::unique_ptr<PipeRequest> request = taken.get_future().get();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->TakeLine(), "held");
    EXPECT_FALSE(request->Ended());
    auto waiting = Client();
    ASSERT_TRUE(waiting);

    stop.request_stop();
    listener->Stop();
    EXPECT_TRUE(request->Ended()) << "the stop ends a held request's connection too";
    EXPECT_EQ(ReadToEnd(*waiting, Base::Deadline::After(5s)), std::make_pair(std::string(), true));
    EXPECT_EQ(ReadToEnd(*held, Base::Deadline::After(5s)), std::make_pair(std::string(), true));
    request->Reply("too late");
    request.reset();
    EXPECT_FALSE(Pipe::Connect(Base::Deadline::After(300ms)).End) << "no end waits for a client any more";
}

// A request held past its connection's limit is ended at the limit, whatever holds it: the
// client sees the end then, and a late reply sends nothing.
TEST(PipeListener, AHeldRequestEndsAtItsConnectionsLimit) {
    std::stop_source stop;
    std::promise<std::unique_ptr<PipeRequest>> taken;
    auto listener = Pipe::Listen({4, 500ms, 5s}, stop.get_token(),
                                 {[&](std::unique_ptr<PipeRequest> request) { taken.set_value(std::move(request)); },
                                  [](const PipeError&) {}});
    auto client = Client();
    ASSERT_TRUE(client);
    auto connected = std::chrono::steady_clock::now();
    ASSERT_FALSE(Pipe::WriteLine(*client, "slow command", Base::Deadline::After(5s)));
    std::unique_ptr<PipeRequest> request = taken.get_future().get();
    ASSERT_TRUE(request);
    EXPECT_EQ(ReadToEnd(*client, Base::Deadline::After(10s)), std::make_pair(std::string(), true));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 400ms) << "not before its limit";
    EXPECT_TRUE(request->Ended());
    request->Reply("too late");
    request.reset();
    // The listener goes on: the next client finds an end waiting for it.
    EXPECT_TRUE(Client());
}

}  // namespace
}  // namespace Veridane::Platform
