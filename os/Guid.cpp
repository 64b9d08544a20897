/*
 * Parses, creates and formats identifiers in the 8-4-4-4-12 hexadecimal form. Parse and ToString
 * share one field layout, so a parsed value prints back in lower case, and Random draws all
 * sixteen bytes from the secure generator.
 */
#include "os/Guid.h"

#include "os/Crypto.h"

namespace Veridane::Os {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at pos; none when any is not one.
std::optional<std::uint32_t> ReadHex(std::string_view text, size_t pos, size_t digits) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        // Parse checks that the text is 36 long before calling, so every index read here lies
        // inside it.
        int v = HexValue(text[pos + i]);
        if (v < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(v);
    }
    return value;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char Digits[] = "0123456789abcdef";
    // Works from the top nibble down: value 0x2A with 4 digits takes shifts 12, 8, 4 and 0, giving
    // "002a".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += Digits[(value >> shift) & 0xF];
}

}  // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
    // Braces are stripped only as a pair; a lone brace then fails the length check.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    auto d1 = ReadHex(text, 0, 8);
    auto d2 = ReadHex(text, 9, 4);
    auto d3 = ReadHex(text, 14, 4);
    if (!d1 || !d2 || !d3) return std::nullopt;
    Guid guid{*d1, static_cast<std::uint16_t>(*d2), static_cast<std::uint16_t>(*d3), {}};
    // The eight Data4 bytes sit at two places in the fourth group (19 and 21) and six in the last
    // (24 to 34), which skips the hyphen at 23.
    static constexpr size_t Offsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 8; ++i) {
        auto byte = ReadHex(text, Offsets[i], 2);
        if (!byte) return std::nullopt;
        guid.Data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return guid;
}

Guid Guid::Random() {
    std::array<std::uint8_t, 16> bytes{};
    Crypto::RandomBytes(bytes);
    Guid guid;
    // The bytes go into Data1 and Data2 high byte first, so ToString prints them in draw order.
    guid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                 static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 (random) and the standard variant.
    guid.Data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    for (size_t i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    // Six bits stay random under a top pair of binary 10, so the fourth group starts with 8, 9, a
    // or b.
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::string Guid::ToString() const {
    std::string out;
    out.reserve(36);
    AppendHex(out, Data1, 8);
    out += '-';
    AppendHex(out, Data2, 4);
    out += '-';
    AppendHex(out, Data3, 4);
    out += '-';
    AppendHex(out, Data4[0], 2);
    AppendHex(out, Data4[1], 2);
    out += '-';
    // Data4[0] and [1] form the fourth group, and the other six form the twelve-digit last one.
    for (size_t i = 2; i < 8; ++i) AppendHex(out, Data4[i], 2);
    return out;
}

std::string Guid::Braced() const { return "{" + ToString() + "}"; }

}  // namespace Veridane::Os
