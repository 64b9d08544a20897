#pragma once
// What Foreground reads from the desktop. The Windows build asks Windows; the native build
// asks the simulated desktop.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Foreground.h"

namespace Veridane::Platform::DesktopSystem {

// Window handles as pointer-sized numbers; 0 is none.
using Window = std::uintptr_t;

[[nodiscard]] Window ForegroundWindow();
// The process owning the window; 0 when unknown.
[[nodiscard]] std::uint32_t WindowProcessId(Window window);
// The first child window of the class; 0 when there is none.
[[nodiscard]] Window FindChildWindow(Window parent, const std::string& className);

// The 32-bit tick of the last keyboard or mouse input; none when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> LastInputTick();
[[nodiscard]] std::uint64_t TickCount();

struct PadReading {
    bool LibraryMissing = false;  // the controller library or its function is not on this PC
    std::optional<Foreground::Pad> Pad;  // none when the pad is not connected
};
[[nodiscard]] PadReading ReadPad(std::uint32_t index);

}  // namespace Veridane::Platform::DesktopSystem
