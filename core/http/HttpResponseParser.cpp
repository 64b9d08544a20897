/*
 * Parses an HTTP/1.x response incrementally: the caller hands Feed slices of the received bytes,
 * gets back how many were consumed, and calls End when the connection closes. The head is read
 * line by line through line_ against one header budget, then HeadDone picks keep-alive and one of
 * four body framings (none, length, chunked, until close). Feed stops consuming at the end of the
 * head, so bytes after it in the same slice must be fed again to reach the body; bytes past the
 * body's end are left unconsumed. The first error puts the parser in a Failed state that ignores
 * further input.
 */
#include "core/http/HttpResponseParser.h"

#include <algorithm>
#include <cstring>

#include "base/Utf8.h"

namespace Veridane::Http {

namespace {

// A chunk-size line carries a size and perhaps extensions; nothing honest needs more.
constexpr std::size_t MaxChunkLine = 1024;

// strchr also finds the string's terminating NUL, so the explicit c != '\0' check is what keeps a
// NUL byte out of names.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `each` with every comma-separated element of the field values, trimmed and lower case.
template <class F>
void ForEachToken(const HttpHeaders& headers, std::string_view name, F each) {
    for (const auto& value : headers.GetAll(name)) {
        std::string_view rest = value;
        for (;;) {
            size_t comma = rest.find(',');
            // An element with no text, as between the commas of "a,,b", is passed on as an empty
            // string.
            each(Base::Utf8::ToLowerAscii(TrimSpaces(rest.substr(0, comma))));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

}  // namespace

HttpResponseParser::HttpResponseParser(std::size_t maxHeaderBytes, bool noBody)
    : maxHeaderBytes_(maxHeaderBytes), noBody_(noBody) {}

// Only the first failure is kept; the partial line buffer is released because nothing more will be
// parsed.
void HttpResponseParser::Fail(HttpErrorKind kind, std::string message) {
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    error_ = {kind, std::move(message), 0};
    line_.clear();
    line_.shrink_to_fit();
}

std::optional<std::uint64_t> HttpResponseParser::ContentLength() const {
    // With None framing this is the declared length of a body that was not sent; with chunked or
    // close framing it is none.
    return framing_ == Framing::Length || framing_ == Framing::None ? contentLength_ : std::nullopt;
}

std::size_t HttpResponseParser::Feed(std::string_view input, std::string& body) {
    if (!input.empty()) started_ = true;
    if (state_ == State::Head) return FeedHead(input);
    if (state_ == State::Body) return FeedBody(input, body);
    return 0;
}

// Appends input from pos through the next LF, or all of it, to line_, which carries a partial line
// across Feed calls; the cap bounds the whole accumulated line, and the result is true only once
// the LF has arrived.
bool HttpResponseParser::TakeLine(std::string_view input, std::size_t& pos, std::size_t cap, HttpErrorKind kind,
                                  const char* tooLong) {
    const char* start = input.data() + pos;
    const void* lf = std::memchr(start, '\n', input.size() - pos);
    std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : input.size() - pos;
    if (line_.size() + take > cap) {
        Fail(kind, tooLong);
        return false;
    }
    line_.append(start, take);
    pos += take;
    return lf != nullptr;
}

// The min keeps the subtraction from wrapping. Example: with a 65,536-byte cap and 65,000 bytes
// counted, 536 remain, so a 600-byte line fails as TooLarge.
std::size_t HttpResponseParser::HeadBudget() const { return maxHeaderBytes_ - std::min(headBytes_, maxHeaderBytes_); }

std::size_t HttpResponseParser::FeedHead(std::string_view input) {
    std::size_t pos = 0;
    while (pos < input.size() && state_ == State::Head) {
        bool whole = TakeLine(input, pos, HeadBudget(), HttpErrorKind::TooLarge, "The answer's header block is too large.");
        if (!whole) break;
        // Counts the line with its line break, and the count is never reset, so stray blank lines,
        // interim answers and later trailers all draw on the same budget.
        headBytes_ += line_.size();
        std::string_view line = line_;
        line.remove_suffix(1);
        // A bare LF ends a line as well as CRLF; a CR anywhere else in the line fails the parse.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) {
            Fail(HttpErrorKind::ProtocolError, "The answer's header block has a stray carriage return.");
            return pos;
        }
        HeadLine(line);
        line_.clear();
    }
    return pos;
}

void HttpResponseParser::HeadLine(std::string_view line) {
    if (!statusSeen_) {
        // Blank lines before the status line are tolerated (a server's stray CRLF).
        if (!line.empty()) StatusLine(line);
        return;
    }
    if (line.empty()) {
        HeadDone();
        return;
    }
    HeaderLine(line);
}

void HttpResponseParser::StatusLine(std::string_view line) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
        Fail(HttpErrorKind::ProtocolError, "The answer does not start with an HTTP/1.x status line.");
        return;
    }
    for (int i = 9; i < 12; ++i)
        if (line[i] < '0' || line[i] > '9') {
            Fail(HttpErrorKind::ProtocolError, "The answer's status code is not three digits.");
            return;
        }
    if (line.size() > 12 && line[12] != ' ') {
        Fail(HttpErrorKind::ProtocolError, "The answer's status code is not three digits.");
        return;
    }
    minorVersion_ = line[7] - '0';
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // Three digits allow 000 to 999; codes under 100 are refused, codes above 599 pass.
    if (status_ < 100) {
        Fail(HttpErrorKind::ProtocolError, "The answer's status code is out of range.");
        return;
    }
    reason_ = std::string(line.size() > 13 ? line.substr(13) : std::string_view());
    if (reason_.find('\0') != std::string::npos) {
        Fail(HttpErrorKind::ProtocolError, "The answer's reason phrase holds a NUL byte.");
        return;
    }
    statusSeen_ = true;
}

void HttpResponseParser::HeaderLine(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the previous field, joined by one space.
        if (!pendingName_) {
            Fail(HttpErrorKind::ProtocolError, "The answer's header block starts with a continuation line.");
            return;
        }
        std::string_view more = TrimSpaces(line);
        if (!more.empty()) {
            if (!pendingValue_.empty()) pendingValue_ += ' ';
            pendingValue_ += more;
        }
        return;
    }
    // A field is held pending until the next line proves it has no continuation, then added to
    // headers_.
    CommitField();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        Fail(HttpErrorKind::ProtocolError, "The answer has a header line without a name.");
        return;
    }
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
        Fail(HttpErrorKind::ProtocolError, "The answer has a malformed header name.");
        return;
    }
    std::string_view value = TrimSpaces(line.substr(colon + 1));
    if (value.find('\0') != std::string_view::npos) {
        Fail(HttpErrorKind::ProtocolError, "The answer has a header value with a NUL byte.");
        return;
    }
    pendingName_ = std::string(name);
    pendingValue_ = std::string(value);
}

void HttpResponseParser::CommitField() {
    if (pendingName_) headers_.Add(std::move(*pendingName_), std::move(pendingValue_));
    pendingName_.reset();
    pendingValue_.clear();
}

void HttpResponseParser::HeadDone() {
    CommitField();
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (status_ >= 100 && status_ < 200) {
        if (status_ == 101) {
            Fail(HttpErrorKind::ProtocolError, "The server switched protocols, which this client never asks for.");
            return;
        }
        statusSeen_ = false;
        status_ = 0;
        reason_.clear();
        headers_ = HttpHeaders();
        return;
    }

    bool close = false, keepAliveToken = false;
    ForEachToken(headers_, "Connection", [&](const std::string& token) {
        close |= token == "close";
        keepAliveToken |= token == "keep-alive";
    });
    // HTTP/1.1 and later stay open unless a close token is sent; HTTP/1.0 needs keep-alive and no
    // close. Tokens were lowered, so "Close" counts.
    keepAlive_ = minorVersion_ >= 1 ? !close : keepAliveToken && !close;

    // Outside the no-body cases, any Transfer-Encoding field forces chunked framing: chunked must
    // appear exactly once with no other coding, so "gzip, chunked", "chunked, chunked" and a lone
    // "identity" all fail.
    bool chunked = false, otherCoding = false, hasTransferEncoding = headers_.Has("Transfer-Encoding");
    int chunkedCount = 0;
    ForEachToken(headers_, "Transfer-Encoding", [&](const std::string& token) {
        if (token == "chunked") {
            chunked = true;
            ++chunkedCount;
        } else if (!token.empty() && token != "identity") {
            otherCoding = true;
        }
    });

    std::optional<std::string> lengthText;
    bool lengthConflict = false;
    // Repeated values, in one list or several fields, must agree: "5, 5" reads as 5, while "5, 6"
    // leaves length unset and fails below.
    ForEachToken(headers_, "Content-Length", [&](const std::string& token) {
        if (lengthText && *lengthText != token) lengthConflict = true;
        lengthText = token;
    });

    std::optional<std::uint64_t> length;
    // At most 19 decimal digits, whose largest value 9,999,999,999,999,999,999 is below 2^64, so
    // the accumulation cannot overflow.
    if (lengthText && !lengthConflict && !lengthText->empty() && lengthText->size() <= 19 &&
        lengthText->find_first_not_of("0123456789") == std::string::npos) {
        length = 0;
        for (char c : *lengthText) *length = *length * 10 + static_cast<std::uint64_t>(c - '0');
    }

    state_ = State::Body;
    // This comes before the framing checks, so a malformed length or unsupported coding on a
    // bodiless answer is not an error.
    if (noBody_ || status_ == 204 || status_ == 304) {
        contentLength_ = length;
        framing_ = Framing::None;
        state_ = State::Complete;
        return;
    }
    if (hasTransferEncoding) {
        if (otherCoding || chunkedCount != 1) {
            Fail(HttpErrorKind::ProtocolError, "The answer uses a transfer coding this client does not support.");
            return;
        }
        framing_ = Framing::Chunked;
        chunk_ = Chunk::Size;
        // Both framings at once smells of request smuggling: never reuse such a connection.
        if (lengthText) keepAlive_ = false;
        return;
    }
    if (lengthText) {
        if (!length) {
            Fail(HttpErrorKind::ProtocolError, "The answer's Content-Length is malformed.");
            return;
        }
        contentLength_ = length;
        framing_ = Framing::Length;
        remaining_ = *length;
        if (*length == 0) state_ = State::Complete;
        return;
    }
    // With no framing field the body runs until the connection closes, which End turns into
    // completion; such a connection is never reused.
    framing_ = Framing::Close;
    keepAlive_ = false;
}

std::size_t HttpResponseParser::FeedBody(std::string_view input, std::string& body) {
    std::size_t pos = 0;
    if (framing_ == Framing::Close) {
        body.append(input);
        return input.size();
    }
    if (framing_ == Framing::Length) {
        // Takes no more than the declared length; extra bytes stay unconsumed for the caller.
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        body.append(input.substr(0, take));
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Complete;
        return take;
    }
    while (pos < input.size() && state_ == State::Body) {
        switch (chunk_) {
            case Chunk::Size:
                // When the size line is still partial, TakeLine has consumed the rest of the
                // input, so the loop ends and the line resumes from line_ on the next call.
                if (!TakeLine(input, pos, MaxChunkLine, HttpErrorKind::ProtocolError, "The answer has a malformed chunk size."))
                    break;
                ChunkSizeLine(line_);
                line_.clear();
                break;
            case Chunk::Data: {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - pos));
                body.append(input.substr(pos, take));
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) chunk_ = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd: {
                // CR LF (or a bare LF) and nothing else.
                char c = input[pos++];
                if (c == '\n') {
                    line_.clear();
                    chunk_ = Chunk::Size;
                } else if (c == '\r' && line_.empty()) {
                    line_ = "\r";
                } else {
                    Fail(HttpErrorKind::ProtocolError, "A chunk does not end with a line break.");
                }
                break;
            }
            case Chunk::Trailers: {
                // Trailers draw on what the head left of maxHeaderBytes_; a blank line ends the
                // answer.
                bool whole = TakeLine(input, pos, HeadBudget(), HttpErrorKind::TooLarge, "The answer's trailer block is too large.");
                if (!whole) break;
                headBytes_ += line_.size();
                // Trailer fields are read past and not kept.
                if (line_ == "\r\n" || line_ == "\n") state_ = State::Complete;
                line_.clear();
                break;
            }
        }
    }
    return pos;
}

void HttpResponseParser::ChunkSizeLine(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (char c : line) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else break;
        // At most 15 hex digits, 60 bits, so the shift below cannot overflow; "1a;name=x" gives 26
        // with the extension ignored.
        if (++digits > 15) {
            Fail(HttpErrorKind::ProtocolError, "The answer has a chunk size that is too large.");
            return;
        }
        size = size << 4 | static_cast<std::uint64_t>(v);
    }
    // The line still holds its LF and perhaps CR; once those and surrounding spaces are gone,
    // anything left must start a ';' extension, so "1a xyz" fails.
    std::string_view rest = line.substr(digits);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    rest = TrimSpaces(rest);
    bool extensionOk = rest.empty() || rest.front() == ';';
    if (digits == 0 || !extensionOk || rest.find('\r') != std::string_view::npos) {
        Fail(HttpErrorKind::ProtocolError, "The answer has a malformed chunk size.");
        return;
    }
    if (size == 0) {
        chunk_ = Chunk::Trailers;
    } else {
        chunk_ = Chunk::Data;
        remaining_ = size;
    }
}

void HttpResponseParser::End() {
    // Close framing completes at end of stream; any other answer still in its head or body becomes
    // ConnectionLost, and Complete or Failed stay as they are.
    if (state_ == State::Body && framing_ == Framing::Close) {
        state_ = State::Complete;
        return;
    }
    if (state_ == State::Head || state_ == State::Body)
        Fail(HttpErrorKind::ConnectionLost, started_ ? "The connection closed before the answer was complete."
                                                      : "The server closed the connection without answering.");
}

}  // namespace Veridane::Http
