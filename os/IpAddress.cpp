/*
 * Converts address text to IpAddress values and back. Parse reads the text as IPv4 when it has no
 * colon. Otherwise it splits off a numeric zone after '%' and hands the rest to ParseV6. ParseV6
 * collects hexadecimal groups, notes where "::" stands and fills that gap with zero groups; an
 * IPv4 tail takes the last two groups. ToString writes a dotted quad, the ::ffff: mapped form, or
 * compressed IPv6 with the zone added.
 */
#include <algorithm>
#include <cstdio>

#include "os/Resolver.h"

namespace Veridane::Os {

namespace {

// Dotted quad of four decimal parts 0..255 without leading zeros (as inet_pton reads it).
bool ParseV4(std::string_view text, std::uint8_t* out) {
    int parts = 0;
    size_t i = 0;
    // Each pass reads one part. A dot must follow each of the first three parts and nothing may
    // follow the fourth, so "1.2.3" and "1.2.3.4." fail.
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            // The check sits inside the digit loop, so a long run of digits is refused before the
            // value can overflow.
            if (value > 255) return false;
            ++i;
        }
        // A part longer than one digit may not start with 0: "01" fails and "0" passes.
        if (i - start > 1 && text[start] == '0') return false;
        out[parts++] = static_cast<std::uint8_t>(value);
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseV6(std::string_view text, std::uint8_t* out) {
    std::uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // index where "::" stands
    size_t i = 0;
    // A leading "::" puts the gap at index 0 and "::" alone is the all-zero address; a single
    // leading colon is refused.
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) {
            std::fill(out, out + 16, 0);
            return true;
        }
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        if (count == 8) return false;
        // An embedded IPv4 tail takes the last two groups.
        size_t end = text.find(':', i);
        std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // Only the last part, with no colon after it, may be an IPv4 tail. It needs two free
        // groups, so at most six may come before it.
        if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
            if (count > 6) return false;
            std::uint8_t v4[4];
            if (!ParseV4(part, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            i = text.size();
            break;
        }
        // A group has one to four hex digits. An empty part comes from a third colon, as in
        // "1:::2".
        if (part.empty() || part.size() > 4) return false;
        unsigned value = 0;
        for (char c : part) {
            int h = HexValue(c);
            if (h < 0) return false;
            value = value << 4 | static_cast<unsigned>(h);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == std::string_view::npos) {
            i = text.size();
            break;
        }
        i = end + 1;
        // A colon right after a separator makes "::". Gap records how many groups came before it,
        // and a second "::" fails.
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++i;
        } else if (i == text.size()) {
            return false;  // a single trailing colon
        }
    }
    // Without a gap exactly eight groups are needed. With a gap at most seven are allowed, so "::"
    // stands for at least one zero group.
    if (gap < 0 && count != 8) return false;
    if (gap >= 0 && count > 7) return false;
    std::uint16_t full[8] = {};
    if (gap < 0) {
        std::copy(groups, groups + 8, full);
    } else {
        // The groups after the gap move to the end: "1::2" has gap 1 and count 2, which puts 1 in
        // full[0] and 2 in full[7].
        int tail = count - gap;
        std::copy(groups, groups + gap, full);
        std::copy(groups + gap, groups + count, full + 8 - tail);
    }
    for (int g = 0; g < 8; ++g) {
        out[2 * g] = static_cast<std::uint8_t>(full[g] >> 8);
        out[2 * g + 1] = static_cast<std::uint8_t>(full[g] & 0xFF);
    }
    return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    IpAddress address;
    if (text.find(':') == std::string_view::npos) {
        if (!ParseV4(text, address.Bytes.data())) return std::nullopt;
        return address;
    }
    address.V6 = true;
    std::string_view body = text;
    // The zone must be one to nine decimal digits, which always fits in 32 bits, and it becomes
    // ScopeId.
    if (size_t percent = text.find('%'); percent != std::string_view::npos) {
        body = text.substr(0, percent);
        std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || zone.size() > 9) return std::nullopt;
        std::uint32_t scope = 0;
        for (char c : zone) {
            if (c < '0' || c > '9') return std::nullopt;
            scope = scope * 10 + static_cast<std::uint32_t>(c - '0');
        }
        address.ScopeId = scope;
    }
    if (!ParseV6(body, address.Bytes.data())) return std::nullopt;
    return address;
}

// RFC 5952: lower case, the longest run of two or more zero groups (the first of equals) as "::".
std::string IpAddress::ToString() const {
    char buffer[64];
    if (!V6) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
        return buffer;
    }
    // An IPv4-mapped address, 80 zero bits then ffff, is written with its last four bytes as a
    // dotted quad.
    bool mapped = std::all_of(Bytes.begin(), Bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  Bytes[10] == 0xFF && Bytes[11] == 0xFF;
    if (mapped) {
        std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
        return buffer;
    }
    unsigned groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(Bytes[2 * g] << 8 | Bytes[2 * g + 1]);
    int bestStart = -1, bestLength = 0;
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && groups[g] == 0) ++g;
        // The strict comparison keeps the first of equal runs, and a lone zero group is never
        // compressed but written as 0.
        if (g - start > bestLength && g - start >= 2) {
            bestStart = start;
            bestLength = g - start;
        }
    }
    std::string text;
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            text += "::";
            // This skips the rest of the run, and the loop's increment steps past its end.
            g += bestLength - 1;
            continue;
        }
        // No colon is added right after "::", so groups 1,0,0,0,0,0,0,2 come out as "1::2".
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[g]);
        text += buffer;
    }
    // A zone of 0 is left out, so "fe80::1%0" prints as "fe80::1".
    if (ScopeId != 0) text += "%" + std::to_string(ScopeId);
    return text;
}

}  // namespace Veridane::Os
