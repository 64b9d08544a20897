#pragma once
// The process-wide log: one file, one previous generation, never fails its caller.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"

namespace Veridane::Core::Log {

// A file above this size is moved to the same name plus ".1" before the next line.
constexpr std::uint64_t RotateAbove = 1'000'000;
// A message is cut after this many bytes, so that no single line can rotate away the history.
constexpr std::size_t MaxMessageBytes = 8 * 1024;
// A list in a message names at most this many items.
constexpr std::size_t MaxListedItems = 20;

// Sets the file and creates its folder; a folder that cannot be made is ignored. Called at start
// and again where the service moves its log (ConfigStore::Secure).
void Init(const std::string& path);
// The file lines go to; none before Init.
std::optional<std::string> Path();
void Write(std::string_view level, std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);
// Appends ": ", the error's short type name, ": " and its message.
void Error(std::string_view message, const std::exception& error);
// Inside a catch block: logs the exception being handled as Error does, or the message alone
// when it is not a std::exception. Never throws, so a handler can use it last.
void Caught(std::string_view message) noexcept;

// How a text from outside is written.
enum class Escaping {
    // The log's lines: invalid UTF-8 replaced, and every control character and line separator
    // written as an escape ("\r", "\n", "\t", "\u001b"), so that a text from outside can never
    // start a line of its own or steer a terminal. Other text, backslashes and non-ASCII
    // included, stays as it is, so a line holding a path or a registry key reads as it was.
    Controls,
    // A report pasted elsewhere: also the backslash ("\\"), the marks that reorder text
    // ("\u202e") and each byte that is not UTF-8 ("\xff"), so that every escaped text reads back
    // to exactly one text and shows in the order it was written.
    Reversible,
};
std::string Escape(std::string_view text, Escaping escaping = Escaping::Controls);
// "yyyy-MM-dd HH:mm:ss.fff zzz level message" and CR LF, for the given local time, with the
// level and message escaped; a message is cut after MaxMessageBytes.
std::string FormatLine(const Base::DateTimeOffset& localTime, std::string_view level, std::string_view message);
// The items joined with the separator; past MaxListedItems, the first ones and " and N more".
std::string JoinBounded(const std::vector<std::string>& items, std::string_view separator = ", ");
// The class name of the error without namespaces or enclosing scopes.
std::string ShortTypeName(const std::exception& error);

}  // namespace Veridane::Core::Log
