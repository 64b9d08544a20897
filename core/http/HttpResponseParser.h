#pragma once
// Reads one HTTP/1.1 answer from bytes as they arrive, without a socket: the status line, the
// header block (bounded), and the framing of the body (length, chunked or until the
// connection closes). The body comes out still content-coded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/HttpClient.h"
#include "core/http/HttpHeaders.h"

namespace Veridane::Http {

class HttpResponseParser {
public:
    enum class State { Head, Body, Complete, Failed };

    // `noBody`: the answer to a HEAD request, or to a CONNECT that opens a tunnel.
    HttpResponseParser(std::size_t maxHeaderBytes, bool noBody);

    // Consumes bytes and appends body bytes to `body`; returns how many it consumed. It stops
    // right after the header block (so the caller can look at it) and at the end of the answer.
    std::size_t Feed(std::string_view input, std::string& body);
    // The connection ended: completes a body that runs until the close, fails anything else.
    void End();

    State Current() const { return state_; }
    const HttpError& Error() const { return error_; }

    int Status() const { return status_; }
    const std::string& Reason() const { return reason_; }
    const HttpHeaders& Headers() const { return headers_; }
    // The declared length of the (coded) body; none when chunked or delimited by the close.
    std::optional<std::uint64_t> ContentLength() const;
    // Another request may follow this answer on the same connection.
    bool KeepAlive() const { return keepAlive_; }
    // Some byte of the answer has arrived.
    bool Started() const { return started_; }

private:
    enum class Framing { None, Length, Chunked, Close };
    enum class Chunk { Size, Data, DataEnd, Trailers };

    std::size_t FeedHead(std::string_view input);
    std::size_t FeedBody(std::string_view input, std::string& body);
    // Takes bytes up to a line feed into line_; true once a whole line stands there.
    bool TakeLine(std::string_view input, std::size_t& pos, std::size_t cap, HttpErrorKind kind, const char* tooLong);
    std::size_t HeadBudget() const;
    void CommitField();
    void HeadLine(std::string_view line);
    void StatusLine(std::string_view line);
    void HeaderLine(std::string_view line);
    void HeadDone();
    void ChunkSizeLine(std::string_view line);
    void Fail(HttpErrorKind kind, std::string message);

    std::size_t maxHeaderBytes_;
    bool noBody_;
    State state_ = State::Head;
    HttpError error_;
    bool started_ = false;
    bool statusSeen_ = false;
    std::size_t headBytes_ = 0;
    std::string line_;

    int status_ = 0;
    int minorVersion_ = 1;
    std::string reason_;
    HttpHeaders headers_;
    // The field last read stays here until the next line shows it is not folded.
    std::optional<std::string> pendingName_;
    std::string pendingValue_;
    bool keepAlive_ = false;

    Framing framing_ = Framing::None;
    Chunk chunk_ = Chunk::Size;
    std::uint64_t remaining_ = 0;
    std::optional<std::uint64_t> contentLength_;
};

}  // namespace Veridane::Http
