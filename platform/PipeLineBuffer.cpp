#include "platform/PipeLineBuffer.h"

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
        held_.append(chunk);
        if (held_.size() >= Pipe::LineLimit) state_ = State::Over;
    }
    return state_;
}

std::optional<std::string> PipeLineBuffer::Text() const {
    if (state_ == State::Over || (state_ == State::Reading && held_.empty())) return std::nullopt;
    return Base::Utf8::Sanitize(held_);
}

}  // namespace Veridane::Platform
