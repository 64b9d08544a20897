/*
 * Decodes a body by buffering the coded bytes in input_, with offset_ marking how far inflate has
 * read. Pull starts zlib lazily once two coded bytes are available, because the deflate wrapper
 * check needs them. Pull also restarts inflate for each further gzip member. Callers Push bytes
 * and Pull until Pull returns 0, then Push more. When no more input comes they call Finish, which
 * fails for a compressed stream that did not end cleanly.
 */
#include "core/http/ContentDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/Utf8.h"

namespace Veridane::Http {

struct ContentDecoder::Zlib {
    z_stream Stream{};
    bool Ready = false;
    // inflateEnd runs only if inflateInit2 succeeded, which is what sets Ready.
    ~Zlib() {
        if (Ready) inflateEnd(&Stream);
    }
};

namespace {

HttpError Corrupt(const char* what) { return {HttpErrorKind::ProtocolError, what, 0}; }

}  // namespace

std::optional<ContentDecoder::Coding> ContentDecoder::FromHeader(const std::optional<std::string>& contentEncoding) {
    // Case and blanks are ignored, so " GZip " means gzip. A list such as "gzip, deflate" becomes
    // "gzip,deflate" and is refused, so stacked codings are never undone.
    if (!contentEncoding) return Coding::Identity;
    std::string value = Base::Utf8::ToLowerAscii(*contentEncoding);
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; }), value.end());
    if (value.empty() || value == "identity") return Coding::Identity;
    if (value == "gzip" || value == "x-gzip") return Coding::Gzip;
    if (value == "deflate") return Coding::Deflate;
    return std::nullopt;
}

ContentDecoder::ContentDecoder(Coding coding) : coding_(coding) {}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::Push(std::string_view coded) {
    if (coded.empty()) return;
    sawInput_ = true;
    // Keep the buffer from growing with what was already used.
    if (offset_ > 0 && offset_ == input_.size()) {
        input_.clear();
        offset_ = 0;
    }
    input_.append(coded);
}

// Deflate arrives both zlib-wrapped (as the standard says) and raw (as some servers send it);
// the first two bytes tell which.
bool ContentDecoder::Start() {
    zlib_ = std::make_unique<Zlib>();
    // Adding 16 to windowBits makes zlib expect a gzip header and trailer.
    int windowBits = 15 + 16;
    if (coding_ == Coding::Deflate) {
        // Reads two bytes at offset_. Pull starts the decoder only when at least two are buffered.
        auto b0 = static_cast<unsigned char>(input_[offset_]);
        auto b1 = static_cast<unsigned char>(input_[offset_ + 1]);
        // Checks the zlib header: method 8, window code at most 7, and the two bytes read
        // big-endian as a multiple of 31. For example, 0x78 0x9C is 30876, which is 31 × 996, so
        // it counts as wrapped.
        bool wrapped = (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
        windowBits = wrapped ? 15 : -15;
    }
    if (inflateInit2(&zlib_->Stream, windowBits) != Z_OK) return false;
    zlib_->Ready = true;
    return true;
}

HttpResult<std::size_t> ContentDecoder::Pull(std::span<char> out) {
    if (coding_ == Coding::Identity) {
        // Identity is a plain copy. It returns 0 when nothing is buffered or `out` is empty.
        std::size_t n = std::min(out.size(), input_.size() - offset_);
        std::memcpy(out.data(), input_.data() + offset_, n);
        offset_ += n;
        return {n, {}};
    }
    std::size_t produced = 0;
    // Keeps going while there is room in `out` and either coded bytes remain or zlib still holds
    // decoded output.
    while (produced < out.size() && (HasInput() || outputPending_)) {
        if (ended_) {
            // Several gzip members may follow one another; anything else after the end is corrupt.
            bool member = coding_ == Coding::Gzip && input_.size() - offset_ >= 2 &&
                          static_cast<unsigned char>(input_[offset_]) == 0x1F &&
                          static_cast<unsigned char>(input_[offset_ + 1]) == 0x8B;
            if (!member) {
                // A lone 0x1F may be the start of the next member's magic, so Pull waits for more
                // input. If none comes, Finish sees the leftover byte and reports truncation.
                if (coding_ == Coding::Gzip && input_.size() - offset_ == 1 && static_cast<unsigned char>(input_[offset_]) == 0x1F)
                    break;
                return {std::nullopt, Corrupt("The answer has bytes after the end of its compressed body.")};
            }
            inflateReset(&zlib_->Stream);
            ended_ = false;
        }
        if (!zlib_) {
            if (input_.size() - offset_ < 2) break;
            if (!Start()) return {std::nullopt, {HttpErrorKind::TooLarge, "The decompressor could not start.", 0}};
        }
        z_stream& z = zlib_->Stream;
        std::size_t inputLeft = input_.size() - offset_;
        z.next_in = reinterpret_cast<Bytef*>(input_.data() + offset_);
        // avail_in and avail_out are uInt, so each call is capped at 2^30 bytes. Larger spans are
        // worked through over later loop turns.
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(inputLeft, 1u << 30));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
        uInt inBefore = z.avail_in, outBefore = z.avail_out;
        int rc = inflate(&z, Z_NO_FLUSH);
        offset_ += inBefore - z.avail_in;
        produced += outBefore - z.avail_out;
        // A full buffer may leave decoded bytes inside zlib, to come out on the next call.
        outputPending_ = rc == Z_OK && z.avail_out == 0;
        if (rc == Z_STREAM_END) {
            ended_ = true;
            outputPending_ = false;
            continue;
        }
        // Inflate can make no progress without more input, so the loop returns what it has
        // produced so far. That may be 0, which tells the caller to Push more.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && inBefore == z.avail_in && outBefore == z.avail_out)) {
            outputPending_ = false;
            break;
        }
        if (rc != Z_OK) return {std::nullopt, Corrupt("The answer's compressed body is corrupt.")};
    }
    return {produced, {}};
}

std::optional<HttpError> ContentDecoder::Finish() {
    // Identity, or a coded body that never received a byte, always finishes cleanly.
    if (coding_ == Coding::Identity || !sawInput_) return std::nullopt;
    // A stream that has not reached its end, or leftover bytes after the end, counts as truncated.
    if (!ended_ || HasInput()) return Corrupt("The answer's compressed body is truncated.");
    return std::nullopt;
}

}  // namespace Veridane::Http
