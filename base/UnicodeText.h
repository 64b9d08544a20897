#pragma once
// Locale-free Unicode case mapping and white space, for texts compared or normalised the same
// way on every machine whatever its language settings.
#include <string>
#include <string_view>

namespace Veridane::Base::UnicodeText {

// Unicode's simple (one-to-one) case mappings, except that the dotted capital I and the dotless
// small i map to themselves, as the invariant culture of Windows does.
char32_t ToLower(char32_t c);
char32_t ToUpper(char32_t c);

// The same mappings over UTF-8 text; bytes that are not valid UTF-8 are kept unchanged.
std::string ToLowerInvariant(std::string_view text);
std::string ToUpperInvariant(std::string_view text);
// Ordinal comparison after upper-casing both texts.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Unicode's White_Space characters (tabs, line breaks, the space separators, U+0085, U+2028, U+2029).
bool IsWhiteSpace(char32_t c);
// The text without white space at either end.
std::string_view Trim(std::string_view text);

// Unicode's Bidi_Control characters: the marks, embeddings, overrides and isolates that change
// the order in which the text around them is shown.
bool IsBidiControl(char32_t c);

}  // namespace Veridane::Base::UnicodeText
