#pragma once
// UTF-8 is the program's text form; UTF-16 only appears at Windows calls and in JSON escapes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Base::Utf8 {

constexpr std::string_view Bom = "\xEF\xBB\xBF";

bool IsValid(std::string_view bytes);
// Replaces every maximal invalid sequence with U+FFFD, as a UTF-8 decoder would.
std::string Sanitize(std::string_view bytes);
// Decodes bytes read from a file: a leading BOM is skipped, invalid bytes become U+FFFD.
std::string FromFileBytes(std::string_view bytes);

// Next code point of valid UTF-8 text at pos; advances pos. Returns none for invalid input.
std::optional<char32_t> Next(std::string_view text, size_t& pos);
void Append(std::string& out, char32_t codePoint);

std::u16string ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string FromUtf16(std::u16string_view text);

// Locale-free case mapping of ASCII letters; other characters are left as they are.
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

}  // namespace Veridane::Base::Utf8
