#pragma once
// The agent's side of the pipe for any number of clients at once. The listener has two threads of
// its own, each with ends of its own, which keep server ends waiting for clients, wait for each
// client's request line, hand the connection on once the line is in, watch it while its request
// is held, and, after the reply, wait for the client to let go; no other thread's work holds any
// of this up, a waiting client costs no thread, and no client's data takes more than a few steps
// in a row of a listener thread's turn. A connection lives at most its limit from its connect,
// whatever it waits for, and what the lines being read hold is bounded in all. A client is let go
// once it has read its reply (or let go itself, or its limit passed), since letting go of it
// throws away what it has not read. The state machine is one for both builds, over the port each gives
// (PipePort.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/Pipe.h"

namespace Veridane::Platform {

// A connection whose request line is in, held by whoever serves it, on any thread.
class PipeRequest {
public:
    // Without a reply the connection is closed without a word.
    virtual ~PipeRequest() = default;
    // The line as Pipe::ReadLine gives it, handed over once: the request keeps no copy.
    [[nodiscard]] virtual std::string TakeLine() = 0;
    // 0 when it cannot be read; read once, and kept.
    [[nodiscard]] virtual std::uint32_t ClientProcessId() = 0;
    // The exchange is over (the client let go, sent more than a line may be followed by, its
    // limit passed, or the stop): nothing will be sent.
    [[nodiscard]] virtual bool Ended() const = 0;
    // Ended, or the client has let go already by the system's word, which comes ahead of the
    // listener's: a round trip to the system, for the moment before a command starts.
    [[nodiscard]] virtual bool ClientGone() = 0;
    // Hands the reply back and returns at once: the text and one line feed are written, then the
    // client is waited for until it lets go, both within the connection's limit. Once the limit
    // has passed, or after the stop, nothing is written.
    virtual void Reply(std::string_view text) = 0;
};

struct PipeListening {
    // What the request lines being read may hold in all, by default: a tray's line is a few
    // hundred bytes, so only a flood of long lines ever comes near it.
    static constexpr std::size_t DefaultLineBudget = 8 << 20;

    std::size_t Listening;                  // server ends waiting for a client at once
    std::chrono::milliseconds Limit;        // of one connection, from its connect
    std::chrono::milliseconds CreateRetry;  // the pause after a server end could not be created
    // Past this, what the lines being read hold, the connection holding the most is closed, as
    // one whose line is too long is. Split evenly between the listener's threads, each of which
    // closes its own.
    std::size_t LineBudget = DefaultLineBudget;
};

// What the listener's threads hand on. Both run on such a thread and must return at once.
struct PipeHandlers {
    std::function<void(std::unique_ptr<PipeRequest>)> Request;
    // A server end could not be created; the next try follows CreateRetry later.
    std::function<void(const PipeError&)> CreateFailed;
};

class PipeListener {
public:
    // Stop(), then what is left goes: no request may be held any more.
    virtual ~PipeListener() = default;
    // Stops, if the token has not, and waits for the listener's threads: no handler runs after
    // it, every end is closed, and requests still held are ended.
    virtual void Stop() = 0;
};

namespace Pipe {

// Starts listening. Server ends are created with the first-instance flag until one creation has
// succeeded, so a name that another process holds is refused. The stop closes every end, those
// of requests still held included.
[[nodiscard]] std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop,
                                                   PipeHandlers handlers);

}  // namespace Pipe

}  // namespace Veridane::Platform
