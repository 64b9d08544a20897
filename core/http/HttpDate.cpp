/*
 * Parses the three date forms an HTTP field may carry, trying the preferred form, then the
 * two-digit-year form, then the asctime form, each against the same trimmed text. Each attempt
 * walks a fresh Reader whose steps advance a position and clear an ok flag on the first mismatch,
 * so a failed attempt leaves nothing behind for the next one. Make then checks the clock and day
 * ranges before building the value.
 */
#include "core/http/HttpDate.h"

#include <array>
#include <string>

namespace Veridane::Http {

namespace {

// Matched case-sensitively by Month; the index plus one is the month number, so "Nov" gives 11.
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small reader over the text; each step fails the whole parse when the text does not fit.
struct Reader {
    std::string_view text;
    size_t pos = 0;
    bool ok = true;

    void Literal(std::string_view expected) {
        if (ok && text.substr(pos, expected.size()) == expected) pos += expected.size();
        else ok = false;
    }
    void Spaces(bool atLeastOne) {
        size_t start = pos;
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (atLeastOne && pos == start) ok = false;
    }
    // Reads at most max digits and fails when fewer than min arrived; it reads nothing once ok is
    // false.
    int Digits(size_t min, size_t max) {
        size_t start = pos;
        int value = 0;
        while (ok && pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        if (pos - start < min) ok = false;
        return value;
    }
    int Month() {
        for (size_t m = 0; m < Months.size(); ++m)
            if (text.substr(pos, 3) == Months[m]) {
                pos += 3;
                return static_cast<int>(m) + 1;
            }
        ok = false;
        return 0;
    }
    // Any run of ASCII letters passes, so the day name is skipped, never checked against the date.
    void Word() {
        size_t start = pos;
        while (pos < text.size() && ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) ++pos;
        if (pos == start) ok = false;
    }
    void Time(int& h, int& m, int& s) {
        h = Digits(2, 2);
        Literal(":");
        m = Digits(2, 2);
        Literal(":");
        s = Digits(2, 2);
    }
    bool AtEnd() const { return ok && pos == text.size(); }
};

std::optional<Base::DateTimeOffset> Make(int year, int month, int day, int h, int m, int s) {
    // The day is checked only against 1..31, not against the month's length.
    if (h > 23 || m > 59 || s > 60 || day < 1 || day > 31) return std::nullopt;
    // A leap second reads as the last second of its minute.
    return Base::DateTimeOffset::FromLocal(year, month, day, h, m, s == 60 ? 59 : s, 0, 0);
}

}  // namespace

std::optional<Base::DateTimeOffset> ParseHttpDate(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    int year, month, day, h, m, s;
    {
        // Sun, 06 Nov 1994 08:49:37 GMT
        Reader r{text};
        r.Word();
        r.Literal(", ");
        day = r.Digits(2, 2);
        r.Literal(" ");
        month = r.Month();
        r.Literal(" ");
        year = r.Digits(4, 4);
        r.Literal(" ");
        r.Time(h, m, s);
        r.Literal(" GMT");
        if (r.AtEnd()) return Make(year, month, day, h, m, s);
    }
    {
        // Sunday, 06-Nov-94 08:49:37 GMT; two-digit years within 50 years of 2000.
        Reader r{text};
        r.Word();
        r.Literal(", ");
        day = r.Digits(2, 2);
        r.Literal("-");
        month = r.Month();
        r.Literal("-");
        year = r.Digits(2, 2);
        r.Literal(" ");
        r.Time(h, m, s);
        r.Literal(" GMT");
        // Exactly two digits were read, so "94" becomes 1994 and "49" becomes 2049.
        if (r.AtEnd()) return Make(year < 50 ? 2000 + year : 1900 + year, month, day, h, m, s);
    }
    {
        // Sun Nov  6 08:49:37 1994
        Reader r{text};
        r.Word();
        r.Spaces(true);
        month = r.Month();
        r.Spaces(true);
        // asctime pads a one-digit day with a space, which the Spaces call before it absorbs, as
        // in "Nov  6".
        day = r.Digits(1, 2);
        r.Spaces(true);
        r.Time(h, m, s);
        r.Spaces(true);
        year = r.Digits(4, 4);
        if (r.AtEnd()) return Make(year, month, day, h, m, s);
    }
    return std::nullopt;
}

}  // namespace Veridane::Http
