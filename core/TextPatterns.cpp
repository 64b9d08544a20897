#include "core/TextPatterns.h"

#include "base/UnicodeText.h"
#include "base/Utf8.h"

namespace Veridane::Core::TextPatterns {

namespace {

constexpr std::string_view DnsQueryPath = "/dns-query/";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
bool IsLowerAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool IsLabelChar(char c) { return IsAlnum(c) || c == '-'; }

// "$": the very end, or just before one line feed that ends the text.
bool AtEnd(std::string_view text, size_t pos) {
    return pos == text.size() || (pos + 1 == text.size() && text[pos] == '\n');
}

// The text that an anchored pattern's body must cover.
std::string_view BeforeFinalLineFeed(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// The run of [a-z0-9] starting at pos, at most `limit` long.
size_t LowerAlnumRun(std::string_view text, size_t pos, size_t limit) {
    size_t n = 0;
    while (pos + n < text.size() && n < limit && IsLowerAlnum(text[pos + n])) ++n;
    return n;
}

bool IsInnerLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label)
        if (!IsLabelChar(c)) return false;
    return true;
}

bool IsLastLabel(std::string_view label) {
    if (label.size() < 2 || label.size() > 63) return false;
    for (char c : label)
        if (!IsLabelChar(c)) return false;
    return true;
}

}  // namespace

bool IdPattern::IsMatch(std::string_view text) const {
    std::string_view body = BeforeFinalLineFeed(text);
    if (body.size() != 32) return false;
    for (char c : body)
        if (!IsLowerHex(c)) return false;
    return true;
}

bool HostNamePattern::IsMatch(std::string_view text) const {
    // The look-ahead: 1 to 253 characters up to "$" and no line feed among them. The body then
    // admits only ASCII, so counting bytes here counts the characters the engine would.
    std::string_view body = BeforeFinalLineFeed(text);
    if (body.empty() || body.size() > 253) return false;
    // Labels end with a dot and the last label holds none, so splitting at dots is the only
    // way the pattern can match.
    size_t lastDot = body.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    size_t start = 0;
    while (start <= lastDot) {
        size_t dot = body.find('.', start);
        if (!IsInnerLabel(body.substr(start, dot - start))) return false;
        start = dot + 1;
    }
    return IsLastLabel(body.substr(lastDot + 1));
}

std::optional<std::string_view> TemplatePattern::Match(std::string_view text) const {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
    // [^/\s]+ cannot take a "/", so it ends just before the path or fails.
    size_t pos = scheme.size();
    while (pos < text.size() && text[pos] != '/') {
        size_t next = pos;
        auto c = Base::Utf8::Next(text, next);
        if (!c) {
            ++pos;
            continue;
        }
        if (Base::UnicodeText::IsWhiteSpace(*c)) return std::nullopt;
        pos = next;
    }
    if (pos == scheme.size() || text.substr(pos, DnsQueryPath.size()) != DnsQueryPath) return std::nullopt;
    size_t tokenStart = pos + DnsQueryPath.size();
    // A longer run would leave a letter or digit where only "{?dns}" or the end may follow.
    size_t tokenLength = LowerAlnumRun(text, tokenStart, 33);
    if (tokenLength < 8 || tokenLength > 32) return std::nullopt;
    size_t rest = tokenStart + tokenLength;
    constexpr std::string_view suffix = "{?dns}";
    if (text.substr(rest, suffix.size()) == suffix) rest += suffix.size();
    if (!AtEnd(text, rest)) return std::nullopt;
    return text.substr(tokenStart, tokenLength);
}

std::string TokenInPathPattern::Replace(std::string_view text, std::string_view replacement) const {
    // Where the token's place ends: the end of the path segment, a template's "{?dns}", a
    // query, a fragment, white space, a control character or a quote around the address.
    auto endsToken = [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || std::string_view("/?#{}\"'<>").find(c) != std::string_view::npos;
    };
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        size_t at = text.find(DnsQueryPath, search);
        if (at == std::string_view::npos) break;
        size_t tokenStart = at + DnsQueryPath.size();
        size_t tokenEnd = tokenStart;
        while (tokenEnd < text.size() && !endsToken(text[tokenEnd])) ++tokenEnd;
        if (tokenEnd == tokenStart) {
            search = at + 1;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = tokenEnd;
        search = tokenEnd;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace Veridane::Core::TextPatterns
