#pragma once
// Runs a console tool and captures what it prints.
#include <chrono>
#include <string>

#include "platform/NetworkSystem.h"

namespace Veridane::Platform::Windows {

// Runs `program` (a full path) with the argument text, without a window or a shell, with its
// standard output captured and its standard input and error on the null device. A tool still
// running after `limit` is killed without waiting and the run counts as timed out. Failures
// to start or follow it throw std::runtime_error.
[[nodiscard]] NetworkSystem::ToolRun RunCaptured(const std::wstring& program, const std::wstring& arguments,
                                                 std::chrono::milliseconds limit);

}  // namespace Veridane::Platform::Windows
