#include "platform/PipeLineBuffer.h"

#include <algorithm>
#include <utility>

#include "base/Utf8.h"
#include "platform/Pipe.h"

namespace Veridane::Platform {

PipeLineBuffer::State PipeLineBuffer::Add(std::string_view chunk) {
    if (state_ != State::Reading) return state_;
    if (auto end = chunk.find('\n'); end != std::string_view::npos) {
        // What follows the line feed is not this exchange's.
        held_.append(chunk.substr(0, end));
        state_ = State::Complete;
    } else {
        // The room doubles as the line grows, up to what the longest takes: a line takes about
        // the room it needs, in few steps.
        std::size_t needed = held_.size() + chunk.size();
        if (needed > held_.capacity())
            held_.reserve(std::min(std::max({needed, 2 * held_.capacity(), Pipe::ReadChunk}),
                                   Pipe::LineLimit + Pipe::ReadChunk));
        held_.append(chunk);
        if (held_.size() >= Pipe::LineLimit) state_ = State::Over;
    }
    return state_;
}

std::size_t PipeLineBuffer::Holds() const {
    static const std::size_t within = std::string().capacity();
    return held_.capacity() > within ? held_.capacity() : 0;
}

void PipeLineBuffer::Clear() {
    std::string().swap(held_);
    state_ = State::Reading;
}

std::optional<std::string> PipeLineBuffer::Take() {
    if (state_ == State::Over || (state_ == State::Reading && held_.empty())) return std::nullopt;
    std::string line = std::exchange(held_, std::string());
    if (Base::Utf8::IsValid(line)) return line;
    return Base::Utf8::Sanitize(line);
}

}  // namespace Veridane::Platform
