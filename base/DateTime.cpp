/*
 * Converts between proleptic Gregorian wall-clock fields and 100 ns tick counts, and reads and
 * writes the ISO 8601 text of a DateTimeOffset. DaysBefore turns a date into a day count that
 * FromLocal scales to ticks and shifts by the offset. ToCivil undoes that count through calendar
 * cycles, and FormatIso8601 feeds it the local ticks. ParseIso8601 walks the text with a Cursor,
 * then builds the value through FromLocal, asking the zone function for an offset only when the
 * text names none.
 */
#include "base/DateTime.h"

#include <cstdio>

namespace Veridane::Base {

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days since 0001-01-01 of the proleptic Gregorian calendar.
std::int64_t DaysBefore(int year, int month, int day) {
    std::int64_t y = year - 1;
    // Adds the leap days of all whole years before: for 2001-01-01, y is 2000, giving 730000 + 500
    // - 20 + 5 = 730485.
    std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    return days + day - 1;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool Done() const { return pos_ == text_.size(); }
    bool Take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) { ++pos_; return true; }
        return false;
    }
    bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool Digits(int count, int& value) {
        // pos_ never passes the end, so the subtraction cannot wrap; on a failure pos_ stays where
        // it was, though value may already hold some of the digits.
        if (text_.size() - pos_ < static_cast<size_t>(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return true;
    }
    bool Fraction(std::int64_t& ticks) {
        int digits = 0;
        ticks = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Digits past the seventh are consumed but dropped, so the fraction is truncated
            // rather than rounded.
            if (digits < 7) ticks = ticks * 10 + (text_[pos_] - '0');
            ++digits;
            ++pos_;
        }
        // Scales to seven places: ".5" reads as 5, then becomes 5,000,000 ticks, half a second.
        for (int d = digits; d < 7; ++d) ticks *= 10;
        return digits > 0;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::int64_t DaysFromCivil(int year, int month, int day) { return DaysBefore(year, month, day); }

std::optional<DateTimeOffset> DateTimeOffset::FromLocal(int year, int month, int day, int hour, int minute,
                                                        int second, std::int64_t fractionTicks, int offsetMinutes) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return {};
    if (hour > 23 || minute > 59 || second > 59 || offsetMinutes < -14 * 60 || offsetMinutes > 14 * 60) return {};
    std::int64_t local = DaysBefore(year, month, day) * TicksPerDay +
                         ((hour * 60 + minute) * 60 + second) * TicksPerSecond + fractionTicks;
    // Local ticks minus the offset: 12:00 at +02:00 is 10:00 UTC.
    std::int64_t utc = local - offsetMinutes * TicksPerMinute;
    // A date in range can still leave the tick range once shifted, as 0001-01-01T00:00+01:00 does.
    if (utc < 0 || utc > MaxTicks) return {};
    return FromUtcTicks(utc, offsetMinutes);
}

CivilTime ToCivil(std::int64_t ticks) {
    std::int64_t days = ticks / DateTimeOffset::TicksPerDay;
    std::int64_t rest = ticks % DateTimeOffset::TicksPerDay;
    // 400-year cycles of 146097 days, then centuries, 4-year cycles and years.
    int year = 1 + static_cast<int>(days / 146097) * 400;
    days %= 146097;
    // The clamp catches the last day of a 400-year cycle. For day 146096, 4 centuries become 3,
    // then 24 four-year cycles leave 1460 days. Then 4 years clamp to 3, leaving day 365 of year
    // 400, a leap year, which is December 31.
    std::int64_t centuries = std::min<std::int64_t>(days / 36524, 3);
    year += static_cast<int>(centuries) * 100;
    days -= centuries * 36524;
    year += static_cast<int>(days / 1461) * 4;
    days %= 1461;
    std::int64_t years = std::min<std::int64_t>(days / 365, 3);
    year += static_cast<int>(years);
    days -= years * 365;
    int month = 1;
    while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
    CivilTime t{};
    t.Year = year;
    t.Month = month;
    t.Day = static_cast<int>(days) + 1;
    std::int64_t seconds = rest / DateTimeOffset::TicksPerSecond;
    t.FractionTicks = rest % DateTimeOffset::TicksPerSecond;
    t.Hour = static_cast<int>(seconds / 3600);
    t.Minute = static_cast<int>(seconds / 60 % 60);
    t.Second = static_cast<int>(seconds % 60);
    return t;
}

std::string FormatIso8601(const DateTimeOffset& value) {
    CivilTime t = ToCivil(value.LocalTicks());
    char buffer[48];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                          t.Minute, t.Second);
    std::string text(buffer, static_cast<size_t>(n));
    if (t.FractionTicks != 0) {
        char fraction[8];
        // Zero-padded to seven digits, so 5 ticks becomes "0000005"; the buffer holds those seven
        // and the terminator.
        std::snprintf(fraction, sizeof fraction, "%07lld", static_cast<long long>(t.FractionTicks));
        std::string_view digits(fraction, 7);
        while (digits.back() == '0') digits.remove_suffix(1);
        text += '.';
        text += digits;
    }
    int offset = value.OffsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    // The sign is taken before the value is made positive, so -330 is written "-05:30" and zero as
    // "+00:00".
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, offset / 60, offset % 60);
    text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::optional<DateTimeOffset> ParseIso8601(std::string_view text, LocalOffsetForLocal localOffset) {
    Cursor c(text);
    int year, month, day, hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (!c.Digits(4, year) || !c.Take('-') || !c.Digits(2, month) || !c.Take('-') || !c.Digits(2, day)) return {};
    if (c.Take('T')) {
        if (!c.Digits(2, hour) || !c.Take(':') || !c.Digits(2, minute)) return {};
        if (c.Take(':')) {
            if (!c.Digits(2, second)) return {};
            // A dot after the seconds must carry at least one digit. Without seconds no dot is
            // read, so "T12:30.5" then fails the Done check.
            if (c.Take('.') && !c.Fraction(fraction)) return {};
        }
    }
    std::optional<int> offset;
    if (c.Take('Z')) {
        offset = 0;
    } else if (c.Peek('+') || c.Peek('-')) {
        // The comma expression consumes the "+" that Peek saw.
        int sign = c.Take('-') ? -1 : (c.Take('+'), 1);
        int hours, minutes = 0;
        // Hours are not bounded here; FromLocal refuses an offset beyond fourteen hours.
        if (!c.Digits(2, hours)) return {};
        if (c.Take(':') && !c.Digits(2, minutes)) return {};
        if (minutes > 59) return {};
        offset = sign * (hours * 60 + minutes);
    }
    if (!c.Done()) return {};
    if (!offset) {
        // Offset 0 makes UtcTicks equal to the wall-clock ticks, which is what the zone function
        // takes; an invalid date fails here before the zone is asked.
        auto local = DateTimeOffset::FromLocal(year, month, day, hour, minute, second, fraction, 0);
        if (!local) return {};
        offset = localOffset(local->UtcTicks);
    }
    return DateTimeOffset::FromLocal(year, month, day, hour, minute, second, fraction, *offset);
}

}  // namespace Veridane::Base
