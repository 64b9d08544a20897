#pragma once
// The process-wide log: one file, one previous generation, never fails its caller.
#include <exception>
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace Veridane::Core::Log {

// A file above this size is moved to the same name plus ".1" before the next line.
constexpr std::uint64_t RotateAbove = 1'000'000;

// Sets the file and creates its folder; a folder that cannot be made is ignored.
void Init(const std::string& path);
void Write(std::string_view level, std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);
// Appends ": ", the error's short type name, ": " and its message.
void Error(std::string_view message, const std::exception& error);

// "yyyy-MM-dd HH:mm:ss.fff zzz level message" and CR LF, for the given local time.
std::string FormatLine(const DateTimeOffset& localTime, std::string_view level, std::string_view message);
// The class name of the error without namespaces or enclosing scopes.
std::string ShortTypeName(const std::exception& error);

}  // namespace Veridane::Core::Log
