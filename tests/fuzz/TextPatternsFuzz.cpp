// Any text through the four patterns. For ASCII text the hand-written matchers must agree with
// a regular-expression engine running the same patterns (with "$" spelled out as the end or one
// final line feed); for any text they must not crash, and hiding tokens must be idempotent.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "core/TextPatterns.h"

using namespace Veridane::Core::TextPatterns;

namespace {

const std::regex& Id() {
    static const std::regex pattern("[0-9a-f]{32}\n?");
    return pattern;
}
const std::regex& HostName() {
    static const std::regex pattern(
        "(?=[^\n]{1,253}\n?$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z0-9-]{2,63}\n?");
    return pattern;
}
const std::regex& Template() {
    static const std::regex pattern("https://[^/\\s]+/dns-query/([a-z0-9]{8,32})(\\{\\?dns\\})?\n?");
    return pattern;
}
const std::regex& TokenInPath() {
    static const std::regex pattern("/dns-query/[^\\x00-\\x20\\x7F/?#{}\"'<>]+");
    return pattern;
}

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    bool id = IdRegex.IsMatch(text);
    bool host = HostNameRegex.IsMatch(text);
    auto token = TemplateRegex.Match(text);
    std::string hidden = TokenInPathRegex.Replace(text, TokenReplacement);
    if (TokenInPathRegex.Replace(hidden, TokenReplacement) != hidden) __builtin_trap();
    if (token && (token->size() < 8 || token->size() > 32)) __builtin_trap();

    // The library engine recurses per character; keep its inputs short.
    if (!IsAscii(text) || size > 600) return 0;
    if (id != std::regex_match(text, Id())) __builtin_trap();
    if (host != std::regex_match(text, HostName())) __builtin_trap();
    std::smatch match;
    bool templated = std::regex_match(text, match, Template());
    if (templated != token.has_value() || (templated && match[1].str() != *token)) __builtin_trap();
    if (hidden != std::regex_replace(text, TokenInPath(), std::string(TokenReplacement))) __builtin_trap();
    return 0;
}
