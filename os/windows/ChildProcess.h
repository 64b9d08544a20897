#pragma once
// Starting a system tool as a child: by its full path, without a shell or a window, with its
// standard handles set and nothing else of this process inherited. A LocalSystem service holds
// handles no tool should get: only the three given pass, through an explicit handle list.
#include <windows.h>

#include <string>

#include "os/windows/Unique.h"

namespace Veridane::Os::Windows {

// The null device, opened inheritable so that it can be handed to a child.
[[nodiscard]] UniqueFile InheritableNullDevice();

struct StandardHandles {
    HANDLE Input;
    HANDLE Output;
    HANDLE Error;
};

// Starts the program (a full path) with the argument text; its process handle. Throws
// std::runtime_error when it cannot be started. The handles must be inheritable.
[[nodiscard]] UniqueHandle StartChild(const std::wstring& program, const std::wstring& arguments,
                                      const StandardHandles& handles);

}  // namespace Veridane::Os::Windows
