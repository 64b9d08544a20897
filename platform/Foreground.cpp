#include "platform/Foreground.h"

#include <cmath>
#include <numbers>

#include "platform/DesktopSystem.h"
#include "platform/Processes.h"

namespace Veridane::Platform::Foreground {

namespace {

// Store apps run inside this frame host; the app's own window is a child of the frame.
constexpr std::string_view FrameHost = "applicationframehost.exe";
constexpr const char* StoreAppWindowClass = "Windows.UI.Core.CoreWindow";

Watch& Shared() {
    static Watch watch;
    return watch;
}

}  // namespace

std::optional<std::string> Watch::ProgramName() {
    DesktopSystem::Window window = DesktopSystem::ForegroundWindow();
    if (!window) return std::nullopt;
    std::uint32_t processId = DesktopSystem::WindowProcessId(window);
    if (!processId) return std::nullopt;
    if (window == window_ && processId == processId_) return name_;
    std::optional<std::string> name = Processes::FileName(processId);
    if (name == FrameHost) {
        // The hosted app can change inside the same frame, so this is looked up every time.
        DesktopSystem::Window app = DesktopSystem::FindChildWindow(window, StoreAppWindowClass);
        std::uint32_t appId = app ? DesktopSystem::WindowProcessId(app) : 0;
        if (appId && appId != processId) return Processes::FileName(appId);
        return name;
    }
    window_ = window;
    processId_ = processId;
    name_ = name;
    return name;
}

ControllerReading Watch::ControllerState() {
    if (controllersOff_) return {};
    ControllerReading reading;
    for (std::uint32_t index = 0; index < 4; ++index) {
        DesktopSystem::PadReading pad = DesktopSystem::ReadPad(index);
        if (pad.LibraryMissing) {
            controllersOff_ = true;
            return {};
        }
        if (!pad.Pad) continue;
        reading.Hash = CombinePad(reading.Hash, index, *pad.Pad);
        reading.Connected = true;
    }
    return reading;
}

std::optional<std::string> ProgramName() { return Shared().ProgramName(); }

ControllerReading ControllerState() { return Shared().ControllerState(); }

IdleReading SinceKeyboardOrMouse() {
    std::optional<std::uint32_t> lastInput = DesktopSystem::LastInputTick();
    if (!lastInput) return {};
    return {true, std::chrono::milliseconds(ElapsedMilliseconds(DesktopSystem::TickCount(), *lastInput))};
}

int Direction(std::int16_t x, std::int16_t y, std::int32_t deadZone) {
    std::int64_t distance = std::int64_t{x} * x + std::int64_t{y} * y;
    if (distance < std::int64_t{deadZone} * deadZone) return 0;
    double angle = std::atan2(static_cast<double>(y), static_cast<double>(x));
    // nearbyint rounds halves to even in the default rounding mode.
    auto sector = static_cast<int>(std::nearbyint((angle + std::numbers::pi) / (std::numbers::pi / 4)));
    return sector % 8 + 1;
}

std::uint32_t ElapsedMilliseconds(std::uint64_t tickCount, std::uint32_t lastInputTick) {
    return static_cast<std::uint32_t>(tickCount) - lastInputTick;
}

std::int32_t CombinePad(std::int32_t hash, std::uint32_t index, const Pad& pad) {
    // Each step is invertible, so a change of any one input always changes the result; the
    // offset makes a resting pad differ from no pad.
    std::uint32_t combined = (static_cast<std::uint32_t>(hash) ^ 0x811C9DC5u) * 0x01000193u;
    for (std::uint32_t part : {index, std::uint32_t{pad.Buttons}, std::uint32_t{pad.LeftTrigger > TriggerThreshold},
                               std::uint32_t{pad.RightTrigger > TriggerThreshold},
                               static_cast<std::uint32_t>(Direction(pad.ThumbLX, pad.ThumbLY, LeftThumbDeadZone)),
                               static_cast<std::uint32_t>(Direction(pad.ThumbRX, pad.ThumbRY, RightThumbDeadZone))})
        combined = (combined ^ part) * 0x01000193u;
    return static_cast<std::int32_t>(combined);
}

}  // namespace Veridane::Platform::Foreground
