#pragma once
// The four fixed patterns for texts that reach the agent from outside: session ids, host names,
// encrypted-DNS templates and the device token inside a logged text. They are hand-written
// matchers with the semantics of the usual regular-expression engine on UTF-16 text: ASCII
// classes, case-sensitive letters, "$" also before one final line feed, greedy quantifiers.
// They keep no state, so the one instance of each serves every thread.
//
// The token hider is wider than the template pattern on purpose: whatever a template carries in
// the token's place is hidden, whether or not it has the form of a token.
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Core::TextPatterns {

// ^[0-9a-f]{32}$
struct IdPattern {
    [[nodiscard]] bool IsMatch(std::string_view text) const;
};

// ^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z0-9-]{2,63}$
struct HostNamePattern {
    [[nodiscard]] bool IsMatch(std::string_view text) const;
};

// ^https://[^/\s]+/dns-query/([a-z0-9]{8,32})(\{\?dns\})?$
struct TemplatePattern {
    // The first group (the device token) of a match, a view into the text; none without a match.
    [[nodiscard]] std::optional<std::string_view> Match(std::string_view text) const;
};

// /dns-query/[^\x00-\x20\x7F/?#{}"'<>]+ : the rest of the path segment after "/dns-query/".
struct TokenInPathPattern {
    // Every occurrence, left to right and without overlap, replaced by `replacement`.
    [[nodiscard]] std::string Replace(std::string_view text, std::string_view replacement) const;
};

inline constexpr IdPattern IdRegex{};
inline constexpr HostNamePattern HostNameRegex{};
inline constexpr TemplatePattern TemplateRegex{};
inline constexpr TokenInPathPattern TokenInPathRegex{};

// What a device token in a path becomes wherever a text is logged or printed.
inline constexpr std::string_view TokenReplacement = "/dns-query/\u2026";

}  // namespace Veridane::Core::TextPatterns
