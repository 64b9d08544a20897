#pragma once
// Undoes the content coding of an answer body: gzip and deflate (zlib), or none. Output comes
// in pieces no larger than the caller's buffer, so a small coded input that inflates
// enormously (a gzip bomb) never has to be held whole.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http/HttpClient.h"

namespace Veridane::Http {

class ContentDecoder {
public:
    enum class Coding { Identity, Gzip, Deflate };

    // The coding a Content-Encoding field names; none for a coding this client cannot undo.
    static std::optional<Coding> FromHeader(const std::optional<std::string>& contentEncoding);

    explicit ContentDecoder(Coding coding);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    Coding Kind() const { return coding_; }
    // Coded bytes to decode.
    void Push(std::string_view coded);
    // Decodes into `out`; 0 when it needs more input. Corrupt data is a ProtocolError.
    [[nodiscard]] HttpResult<std::size_t> Pull(std::span<char> out);
    // No more input comes: the coded stream must have ended properly.
    [[nodiscard]] std::optional<HttpError> Finish();
    // Coded input that Pull has not used yet.
    bool HasInput() const { return offset_ < input_.size(); }

private:
    struct Zlib;
    bool Start();

    Coding coding_;
    std::string input_;
    std::size_t offset_ = 0;
    std::unique_ptr<Zlib> zlib_;
    bool ended_ = false;
    bool outputPending_ = false;
    bool sawInput_ = false;
};

}  // namespace Veridane::Http
