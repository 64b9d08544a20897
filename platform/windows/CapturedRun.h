#pragma once
// Runs a console tool and captures what it prints.
#include <chrono>
#include <string>

#include "os/windows/Unique.h"
#include "platform/NetworkSystem.h"

namespace Veridane::Platform::Windows {

// The pipe a tool prints into: ours to read (overlapped), the tool's to write (inheritable).
struct OutputPipe {
    Os::Windows::UniqueFile Read;
    Os::Windows::UniqueFile Write;
};
// A new pipe whose name has a random part and whose access list admits this process's account
// alone. Throws std::runtime_error.
[[nodiscard]] OutputPipe MakeOutputPipe();

// Runs `program` (a full path) with the argument text, without a window or a shell, with its
// standard output captured and its standard input and error on the null device. A tool still
// running after `limit` is killed without waiting and the run counts as timed out. Failures
// to start or follow it throw std::runtime_error.
[[nodiscard]] NetworkSystem::ToolRun RunCaptured(const std::wstring& program, const std::wstring& arguments,
                                                 std::chrono::milliseconds limit);

}  // namespace Veridane::Platform::Windows
