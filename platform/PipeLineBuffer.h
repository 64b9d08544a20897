#pragma once
// The framing of one request line, fed with the bytes of each read as they come: the line ends
// at the first line feed, and is given up once Pipe::LineLimit bytes are held without one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Platform {

class PipeLineBuffer {
public:
    enum class State {
        Reading,   // no line feed yet: read again
        Complete,  // the line is in; bytes after its line feed were dropped
        Over,      // the limit is held without a line feed: no further read is made
    };

    // The bytes of one read.
    State Add(std::string_view chunk);
    // Hands the line over once Complete, as UTF-8 with invalid bytes read as U+FFFD. While
    // Reading, when the stream has ended: the bytes held, none when there are none. The buffer
    // keeps nothing of it.
    [[nodiscard]] std::optional<std::string> Take();
    // The memory the bytes held take beyond the buffer itself: none until a line outgrows the
    // room a string has within itself.
    [[nodiscard]] std::size_t Holds() const;
    // Ready for a new line, its room given back (assigning an empty buffer would keep it).
    void Clear();

private:
    std::string held_;
    State state_ = State::Reading;
};

}  // namespace Veridane::Platform
