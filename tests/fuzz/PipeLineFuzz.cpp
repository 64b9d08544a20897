// Any bytes from a pipe client, cut into reads of any size: the line reader must give the
// bytes before the first line feed, give up once the limit is held, never crash or hold
// without bound; and the line must go through the pipe's message readers safely.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Utf8.h"
#include "core/api/ApiJson.h"
#include "platform/Pipe.h"
#include "tests/unit/platform/ScriptedStream.h"

using namespace Veridane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sizes the reads, the second repeats the rest, so that the inputs reach
    // past the line limit though libFuzzer's own stay shorter.
    std::size_t chunk = 1 + (static_cast<std::size_t>(data[0]) * 4096) / 256;
    int repeats = 1 + data[1] % 4;
    std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string sent;
    for (int i = 0; i < repeats; ++i) sent.append(payload);

    Testing::ScriptedStream stream;
    for (std::size_t at = 0; at < sent.size(); at += chunk) stream.Then(sent.substr(at, chunk));
    Platform::PipeLine line = Platform::Pipe::ReadLine(stream, {});
    if (line.Error) __builtin_trap();

    std::size_t feed = sent.find('\n');
    std::size_t end = feed == std::string::npos ? sent.size() : feed;
    if (line.Text) {
        // Exactly the bytes before the line feed (or all of them, when the client closed).
        if (*line.Text != Base::Utf8::Sanitize(sent.substr(0, end))) __builtin_trap();
        if (end >= Platform::Pipe::LineLimit + Platform::Pipe::ReadChunk) __builtin_trap();
        (void)Api::ApiJson::Decode<Api::IpcRequest>(*line.Text);
        (void)Api::ApiJson::Decode<Api::IpcResponse>(*line.Text);
    } else {
        // None only for a closed stream with nothing held, or once the limit was held.
        if (!sent.empty() && end < Platform::Pipe::LineLimit) __builtin_trap();
    }
    return 0;
}
