#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Api {

// The body of an answer as UTF-8 text, in the charset its Content-Type names: ISO-8859-1 is
// mapped byte by byte; anything else is taken as UTF-8 (US-ASCII is a part of it), which is
// also the default. A leading UTF-8 byte-order mark is dropped; other invalid bytes are left
// for the JSON reader, which reads them as replacement characters.
std::string AnswerText(const std::optional<std::string>& contentType, std::string_view body);

}  // namespace Veridane::Api
