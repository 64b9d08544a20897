/*
 * Writes timestamped, escaped lines to the one log file whose path Init sets, and moves that file
 * to a single ".1" generation once it passes RotateAbove bytes. One mutex guards both the path and
 * every file access, and each write swallows its own failures, so logging never fails its caller.
 * The other functions shape the text that Write appends: escaping, the line format, bounded lists
 * and short exception type names.
 */
#include "core/Log.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/UnicodeText.h"
#include "base/Utf8.h"
#include "os/Clock.h"
#include "os/Files.h"

namespace Veridane::Core::Log {

namespace {

namespace Files = Os::Files;

// Set by Init, at start and when the service moves its log; read and written under the gate.
std::optional<std::string> filePath;
// Serialises the size check, the rotation and the append, so that lines from several threads
// neither interleave nor race a rotation.
std::mutex gate;

// The first `limit` bytes or fewer, ending on a whole character.
std::string_view CutAt(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string Escape(std::string_view text, Escaping escaping) {
    bool reversible = escaping == Escaping::Reversible;
    // A replacement character would stand for every invalid byte and for itself alike.
    std::string sanitized = reversible ? std::string() : Base::Utf8::Sanitize(text);
    std::string_view valid = reversible ? text : std::string_view(sanitized);
    std::string out;
    size_t pos = 0;
    while (pos < valid.size()) {
        size_t start = pos;
        std::optional<char32_t> next = Base::Utf8::Next(valid, pos);
        char escape[8];
        if (!next) {
            // Only unsanitized text has bytes that are not UTF-8.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(valid[start]));
            out += escape;
            pos = start + 1;
            continue;
        }
        char32_t c = *next;
        // C0 and C1 controls, DEL and the Unicode line and paragraph separators are escaped in
        // both modes.
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        bool escaped = control || (reversible && (c == '\\' || Base::UnicodeText::IsBidiControl(c)));
        if (!escaped) {
            out.append(valid, start, pos - start);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

std::string FormatLine(const Base::DateTimeOffset& localTime, std::string_view level, std::string_view message) {
    Base::CivilTime t = Base::ToCivil(localTime.LocalTicks());
    int offset = localTime.OffsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char stamp[40];
    // The fraction's ticks over 10,000 fill the three-digit field; an offset of -330 minutes
    // prints as "-05:30".
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02d:%02d ", t.Year, t.Month,
                          t.Day, t.Hour, t.Minute, t.Second, static_cast<int>(t.FractionTicks / 10'000), sign,
                          offset / 60, offset % 60);
    std::string line(stamp, static_cast<size_t>(n));
    size_t levelStart = line.size();
    line += Escape(level);
    size_t levelSize = line.size() - levelStart;
    // Pads the level to five columns, so the messages after "warn" and "error" start in the same
    // column.
    if (levelSize < 5) line.append(5 - levelSize, ' ');
    line += ' ';
    std::string escaped = Escape(message);
    // The limit applies to the escaped text, so escapes count toward it; the ellipsis shows that
    // the message was cut.
    std::string_view kept = CutAt(escaped, MaxMessageBytes);
    line += kept;
    if (kept.size() < escaped.size()) line += "\u2026";
    line += "\r\n";
    return line;
}

std::string JoinBounded(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    // With 25 items, the first 20 are joined and " and 5 more" follows.
    size_t listed = std::min(items.size(), MaxListedItems);
    for (size_t i = 0; i < listed; ++i) {
        if (i) text += separator;
        text += items[i];
    }
    if (listed < items.size()) text += " and " + std::to_string(items.size() - listed) + " more";
    return text;
}

std::string ShortTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // Falls back to the mangled name when demangling fails; everything up to the last "::" is then
    // dropped, so Veridane::Core::ArgumentError gives "ArgumentError".
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void Init(const std::string& path) {
    {
        std::lock_guard lock(gate);
        // The path is recorded even when its folder cannot be created, so later writes still try
        // it.
        filePath = path;
    }
    try {
        std::string folder = Files::Parent(path);
        // A bare file name has no folder to create.
        if (folder.empty()) return;
        Files::CreateDirectories(folder);
    } catch (...) {
    }
}

void Write(std::string_view level, std::string_view message) {
    try {
        // The clock is read and the line formatted before the gate is taken, which keeps the lock
        // short.
        std::string line = FormatLine(Os::Clock::LocalNow(), level, message);
        std::lock_guard lock(gate);
        if (!filePath) return;
        auto size = Files::Size(*filePath);
        // A file over 1,000,000 bytes replaces any earlier ".1". Clearing size makes the fresh
        // file start with a byte order mark, as a missing or empty file does.
        if (size && *size > RotateAbove) {
            Files::Replace(*filePath, *filePath + ".1");
            size.reset();
        }
        if (!size || *size == 0) line.insert(0, Base::Utf8::Bom);
        Files::Append(*filePath, line);
    } catch (...) {
    }
}

std::optional<std::string> Path() {
    std::lock_guard lock(gate);
    return filePath;
}

void Warn(std::string_view message) { Write("warn", message); }

void Error(std::string_view message) { Write("error", message); }

void Error(std::string_view message, const std::exception& error) {
    std::string text(message);
    text += ": ";
    text += ShortTypeName(error);
    text += ": ";
    text += error.what();
    Write("error", text);
}

void Caught(std::string_view message) noexcept {
    try {
        // Rethrows the exception being handled in order to learn its type; called with none
        // active, this ends the process through std::terminate.
        throw;
    } catch (const std::exception& error) {
        try {
            // Building the text can itself throw, and this function is noexcept, so this attempt
            // is guarded.
            Error(message, error);
        } catch (...) {
        }
    } catch (...) {
        Error(message);
    }
}

}  // namespace Veridane::Core::Log
