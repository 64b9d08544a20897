// Any bytes as an HTTP answer, fed in pieces whose size the input's first byte chooses: the
// parser and the content decoder must end in one state without crashing, hanging or holding
// more than the caps allow.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/ContentDecoder.h"
#include "core/http/HttpResponseParser.h"

using namespace Veridane::Http;

namespace {

constexpr std::size_t HeaderCap = 4096;
// The client stops reading once a body passes its cap; a bomb must not get further here either.
constexpr std::size_t DecodedCap = 1 << 20;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    const std::size_t step = (control & 0x3F) + 1;
    const bool noBody = control & 0x40;
    const bool close = control & 0x80;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    HttpResponseParser parser(HeaderCap, noBody);
    std::optional<ContentDecoder> decoder;
    std::string raw;
    std::array<char, 1024> out;
    std::size_t consumed = 0, rawTotal = 0, decoded = 0;
    bool stopped = false;

    auto decode = [&] {
        if (!decoder) {
            auto coding = ContentDecoder::FromHeader(parser.Headers().Get("Content-Encoding"));
            decoder.emplace(coding.value_or(ContentDecoder::Coding::Identity));
        }
        decoder->Push(raw);
        raw.clear();
        for (;;) {
            auto pulled = decoder->Pull(out);
            if (!pulled.Ok()) {
                Check(!pulled.Error.Message.empty());
                stopped = true;
                return;
            }
            Check(*pulled.Value <= out.size());
            if (*pulled.Value == 0) return;
            decoded += *pulled.Value;
            if (decoded > DecodedCap) {
                stopped = true;
                return;
            }
        }
    };

    while (consumed < input.size() && !stopped) {
        auto state = parser.Current();
        if (state != HttpResponseParser::State::Head && state != HttpResponseParser::State::Body) break;
        std::string_view piece = input.substr(consumed, step);
        std::size_t before = raw.size();
        std::size_t used = parser.Feed(piece, raw);
        Check(used <= piece.size());
        // Body bytes never outnumber the bytes they came from.
        Check(raw.size() - before <= used);
        rawTotal += raw.size() - before;
        consumed += used;
        if (parser.Current() != HttpResponseParser::State::Head) decode();
        if (used == 0 && parser.Current() == state) break;
    }
    if (close && !stopped) parser.End();
    if (parser.Current() == HttpResponseParser::State::Failed) Check(!parser.Error().Message.empty());

    std::size_t headerBytes = 0;
    for (const auto& [name, value] : parser.Headers().Fields()) headerBytes += name.size() + value.size();
    Check(headerBytes <= HeaderCap);
    Check(rawTotal <= consumed);
    if (parser.Current() == HttpResponseParser::State::Complete && decoder && !stopped) {
        decode();
        if (!stopped) (void)decoder->Finish();
    }
    return 0;
}
