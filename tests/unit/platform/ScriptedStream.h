#pragma once
// A pipe stream that plays back scripted reads and keeps what is written to it.
#include <deque>
#include <string>
#include <variant>

#include "platform/Pipe.h"

namespace Veridane::Testing {

class ScriptedStream final : public Platform::PipeStream {
public:
    // Each read hands out the next chunk (at most the buffer's size, the rest stays); once the
    // chunks run out the stream reads as closed, or fails with `end` when one is set.
    ScriptedStream& Then(std::string chunk) {
        chunks_.push_back(std::move(chunk));
        return *this;
    }
    ScriptedStream& EndWith(Platform::PipeError error) {
        end_ = std::move(error);
        return *this;
    }
    ScriptedStream& FailWrites(Platform::PipeError error) {
        writeError_ = std::move(error);
        return *this;
    }

    Platform::PipeIo Read(std::span<char> buffer, const Base::Deadline&) override {
        ++reads_;
        if (chunks_.empty()) {
            if (end_) return {0, end_};
            return {0, std::nullopt};
        }
        std::string& chunk = chunks_.front();
        std::size_t n = std::min(buffer.size(), chunk.size());
        std::copy_n(chunk.begin(), n, buffer.begin());
        chunk.erase(0, n);
        if (chunk.empty()) chunks_.pop_front();
        return {n, std::nullopt};
    }
    Platform::PipeIo Write(std::span<const char> bytes, const Base::Deadline&) override {
        if (writeError_) return {0, writeError_};
        written_.append(bytes.data(), bytes.size());
        return {bytes.size(), std::nullopt};
    }
    Platform::PipeStatus Flush(const Base::Deadline&) override {
        ++flushes_;
        return std::nullopt;
    }

    int Reads() const { return reads_; }
    int Flushes() const { return flushes_; }
    const std::string& Written() const { return written_; }

private:
    std::deque<std::string> chunks_;
    Platform::PipeStatus end_;
    Platform::PipeStatus writeError_;
    std::string written_;
    int reads_ = 0;
    int flushes_ = 0;
};

}  // namespace Veridane::Testing
