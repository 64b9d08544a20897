#include "core/Log.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/Utf8.h"
#include "os/Clock.h"
#include "os/Files.h"

namespace Veridane::Core::Log {

namespace {

namespace Files = Platform::Files;

// Written once by Init before other threads exist, then only read.
std::optional<std::string> filePath;
std::mutex gate;

}  // namespace

std::string FormatLine(const DateTimeOffset& localTime, std::string_view level, std::string_view message) {
    CivilTime t = ToCivil(localTime.LocalTicks());
    int offset = localTime.OffsetMinutes;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char stamp[40];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02d:%02d ", t.Year, t.Month,
                          t.Day, t.Hour, t.Minute, t.Second, static_cast<int>(t.FractionTicks / 10'000), sign,
                          offset / 60, offset % 60);
    std::string line(stamp, static_cast<size_t>(n));
    line += level;
    if (level.size() < 5) line.append(5 - level.size(), ' ');
    line += ' ';
    line += message;
    line += "\r\n";
    return line;
}

std::string ShortTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void Init(const std::string& path) {
    filePath = path;
    try {
        std::string folder = Files::Parent(path);
        if (folder.empty()) return;
        Files::CreateDirectories(folder);
    } catch (...) {
    }
}

void Write(std::string_view level, std::string_view message) {
    try {
        std::string line = Utf8::Sanitize(FormatLine(Platform::Clock::LocalNow(), level, message));
        if (!filePath) return;
        std::lock_guard lock(gate);
        auto size = Files::Size(*filePath);
        if (size && *size > RotateAbove) {
            Files::Replace(*filePath, *filePath + ".1");
            size.reset();
        }
        if (!size || *size == 0) line.insert(0, Utf8::Bom);
        Files::Append(*filePath, line);
    } catch (...) {
    }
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

}  // namespace Veridane::Core::Log
