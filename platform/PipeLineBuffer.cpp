#include "platform/PipeLineBuffer.h"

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
        // A line longer than one read gets the room of the longest at once, rather than in steps
        // that each leave the one before behind.
        if (held_.size() + chunk.size() > held_.capacity()) held_.reserve(Pipe::LineLimit + Pipe::ReadChunk);
        held_.append(chunk);
        if (held_.size() >= Pipe::LineLimit) state_ = State::Over;
    }
    return state_;
}

std::optional<std::string> PipeLineBuffer::Take() {
    if (state_ == State::Over || (state_ == State::Reading && held_.empty())) return std::nullopt;
    std::string line = std::exchange(held_, std::string());
    if (Base::Utf8::IsValid(line)) return line;
    return Base::Utf8::Sanitize(line);
}

}  // namespace Veridane::Platform
