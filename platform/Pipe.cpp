#include "platform/Pipe.h"

#include <array>
#include <string>

#include "base/JsonWriter.h"
#include "core/Log.h"
#include "core/api/ApiJson.h"
#include "platform/PipeLineBuffer.h"
#include "platform/ServiceProcess.h"

namespace Veridane::Platform::Pipe {

PipeLine ReadLine(PipeStream& stream, const Base::Deadline& deadline) {
    std::array<char, ReadChunk> buffer;
    PipeLineBuffer line;
    for (;;) {
        PipeIo read = stream.Read(buffer, deadline);
        if (!read.Ok()) return {std::nullopt, std::move(read.Error)};
        if (read.Bytes == 0) return {line.Take(), std::nullopt};
        switch (line.Add(std::string_view(buffer.data(), read.Bytes))) {
        case PipeLineBuffer::State::Reading: continue;
        case PipeLineBuffer::State::Complete: return {line.Take(), std::nullopt};
        case PipeLineBuffer::State::Over: return {};
        }
    }
}

PipeStatus WriteLine(PipeStream& stream, std::string_view text, const Base::Deadline& deadline) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    if (PipeIo written = stream.Write(line, deadline); !written.Ok()) return std::move(written.Error);
    return stream.Flush(deadline);
}

std::uint32_t ClientProcessId(PipeServerEnd& end) { return end.ClientProcessId(); }

std::optional<Api::IpcResponse> Call(const Api::IpcRequest& request, bool verifyServer,
                                      std::chrono::milliseconds timeout) {
    // One limit over the whole exchange, the wait for a free instance included.
    return Call(request, verifyServer, Base::Deadline::After(timeout));
}

std::optional<Api::IpcResponse> Call(const Api::IpcRequest& request, bool verifyServer,
                                      const Base::Deadline& deadline) {
    PipeClientResult connected = Connect(deadline);
    if (!connected.End) return std::nullopt;
    PipeClientEnd& end = *connected.End;

    if (verifyServer) {
        // Any process can serve a pipe of this name while the service is down; only the
        // running service is believed.
        std::optional<std::uint32_t> server = end.ServerProcessId();
        if (!server || !ServiceProcess::IsRunningService(*server)) {
            Core::Log::Warn("The status pipe is not owned by the Veridane service; ignoring it.");
            return std::nullopt;
        }
    }

    std::string line;
    try {
        line = Api::ApiJson::Encode(request);
    } catch (const Base::Json::JsonError&) {
        return std::nullopt;
    }
    if (WriteLine(end, line, deadline)) return std::nullopt;
    PipeLine reply = ReadLine(end, deadline);
    if (!reply.Text) return std::nullopt;
    Core::Json::Decoded<Api::IpcResponse> decoded = Api::ApiJson::Decode<Api::IpcResponse>(*reply.Text);
    if (!decoded.Ok()) return std::nullopt;
    return std::move(decoded.Value);
}

}  // namespace Veridane::Platform::Pipe
