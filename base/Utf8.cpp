/*
 * Validates, repairs and converts UTF-8 following Unicode's table of well-formed byte sequences.
 * SequenceLength is the one decoder of sequence shape: IsValid, Sanitize and Next all step through
 * text with it. ToUtf16 sanitizes first, so its decoding loop only ever meets valid sequences. The
 * ASCII helpers fold only A to Z, so multibyte characters always compare byte for byte.
 */
#include "base/Utf8.h"

namespace Veridane::Base::Utf8 {

namespace {

// Length of the valid sequence at pos, or 0 when the bytes there are not one; `invalidLength`
// is then the maximal prefix that a decoder would replace with one U+FFFD.
size_t SequenceLength(std::string_view s, size_t pos, size_t& invalidLength) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    invalidLength = 1;
    // ASCII is always one byte long.
    if (b0 < 0x80) return 1;
    size_t need;
    // Only the second byte's range narrows: E0 needs A0..BF (no overlong forms), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF). Leading bytes
    // C0, C1, F5 to FF and lone continuation bytes fail with length 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end is invalid, and the continuation bytes seen so far join
        // the bad prefix: a trailing E2 82 gives invalidLength 2, so Sanitize writes one U+FFFD
        // for both bytes.
        if (pos + i >= s.size()) return 0;
        unsigned char b = byte(pos + i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        invalidLength = i + 1;
    }
    return need + 1;
}

}  // namespace

bool IsValid(std::string_view bytes) {
    size_t pos = 0, invalid = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) { ++pos; continue; }
        size_t n = SequenceLength(bytes, pos, invalid);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string Sanitize(std::string_view bytes) {
    // Valid text is copied once without rebuilding.
    if (IsValid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    size_t pos = 0, invalid = 0;
    while (pos < bytes.size()) {
        size_t n = SequenceLength(bytes, pos, invalid);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips the whole maximal bad prefix; the byte after it is decoded afresh even if it
            // is a continuation byte.
            pos += invalid;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::string FromFileBytes(std::string_view bytes) {
    if (bytes.substr(0, Bom.size()) == Bom) bytes.remove_prefix(Bom.size());
    return Sanitize(bytes);
}

// On invalid input pos stays where it was; pos must be below text.size().
std::optional<char32_t> Next(std::string_view text, size_t& pos) {
    size_t invalid = 0;
    size_t n = SequenceLength(text, pos, invalid);
    if (n == 0) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    char32_t cp;
    switch (n) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        // E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
        case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    pos += n;
    return cp;
}

void Append(std::string& out, char32_t cp) {
    // The byte count follows the size of the value, so 0x20AC becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string ToUtf16(std::string_view text) {
    // Sanitized text makes every Next call succeed, so dereferencing it holds.
    std::string clean = Sanitize(text);
    std::u16string out;
    out.reserve(clean.size());
    size_t pos = 0;
    while (pos < clean.size()) {
        char32_t cp = *Next(clean, pos);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 becomes 0xF600 and then the pair D83D DE00.
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        Append(out, c);
    }
    return out;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    // Texts of different byte lengths are never equal, since folding only ever swaps one ASCII
    // byte for another.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace Veridane::Base::Utf8
