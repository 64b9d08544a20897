#pragma once
// The agent's side of the pipe for any number of clients at once. Server ends wait for clients,
// and each client that connects is waited for, with no thread of its own, until its request line
// is in; only then does a thread that waits in Next take the connection. The reply it gives back
// is written, and the client waited for until it lets go of its end, again with no thread. The
// listener has no thread of its own either: the threads that wait in Next move every connection
// on. A connection lives at most its limit from its connect, the time of its command aside.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/Pipe.h"

namespace Veridane::Platform {

// A connection whose request line is in, held by the thread that serves it.
class PipeRequest {
public:
    // Without a reply the connection is closed without a word.
    virtual ~PipeRequest() = default;
    // The line as Pipe::ReadLine gives it.
    [[nodiscard]] virtual const std::string& Line() const = 0;
    // 0 when it cannot be read.
    [[nodiscard]] virtual std::uint32_t ClientProcessId() = 0;
    // Hands the reply back and returns at once: the text and one line feed are written, then the
    // client is waited for until it lets go, both within the connection's limit. Once the limit
    // has passed, or after the stop, nothing is written and the connection is closed.
    virtual void Reply(std::string_view text) = 0;
};

struct PipeListening {
    std::size_t Listening;                  // server ends waiting for a client at once
    std::chrono::milliseconds Limit;        // of one connection, from its connect
    std::chrono::milliseconds CreateRetry;  // the pause after a server end could not be created
};

// A connection with its request; or why a server end could not be created; or, with neither,
// the stop.
struct PipeNext {
    std::unique_ptr<PipeRequest> Request;
    PipeStatus CreateError;
};

class PipeListener {
public:
    // Every end still open is closed. No thread may wait in Next and no request may be held.
    virtual ~PipeListener() = default;
    // Waits for the next connection whose request line is in; any number of threads may wait at
    // once. A connection that ends without a line (the client went, the line limit, the
    // connection's limit) is closed here and handed to no one.
    [[nodiscard]] virtual PipeNext Next() = 0;
};

namespace Pipe {

// Starts listening. Server ends are created with the first-instance flag until one creation has
// succeeded, so a name that another process holds is refused. The stop closes every end but
// those of requests held, and every wait in Next ends with neither a request nor an error.
[[nodiscard]] std::unique_ptr<PipeListener> Listen(const PipeListening& settings, std::stop_token stop);

}  // namespace Pipe

}  // namespace Veridane::Platform
