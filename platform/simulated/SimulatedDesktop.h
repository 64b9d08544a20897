#pragma once
// Control of the simulated desktop, for tests: windows and their processes (named through the
// simulated process table), the last input, the tick count and the game controllers.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/DesktopSystem.h"

namespace Veridane::Platform::Simulated::SimulatedDesktop {

// No windows, no input reading, tick 0, no pads, the controller library present.
void Reset();
void SetForeground(DesktopSystem::Window window);
// The window belongs to the process (0: its process cannot be told).
void SetWindowProcess(DesktopSystem::Window window, std::uint32_t processId);
void SetChild(DesktopSystem::Window parent, const std::string& className, DesktopSystem::Window child);
void SetLastInput(std::optional<std::uint32_t> tick);
void SetTickCount(std::uint64_t tick);
void SetPad(std::uint32_t index, std::optional<Foreground::Pad> pad);
void SetControllerLibraryMissing(bool missing);
// How often the controller library was asked for a pad.
[[nodiscard]] int PadReads();

}  // namespace Veridane::Platform::Simulated::SimulatedDesktop
