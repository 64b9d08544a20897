#pragma once
// The tray watcher's readings of the user's desktop: the program in the foreground, the time
// since the last keyboard or mouse input, and a fingerprint of the game controllers. Only the
// watcher's loop calls these, one at a time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Veridane::Platform::Foreground {

struct IdleReading {
    bool Read = false;  // Windows answered
    std::chrono::milliseconds Since{0};
    friend bool operator==(const IdleReading&, const IdleReading&) = default;
};

struct ControllerReading {
    bool Connected = false;  // any pad
    std::int32_t Hash = 0;
    friend bool operator==(const ControllerReading&, const ControllerReading&) = default;
};

// One pad's state as XInput reports it.
struct Pad {
    std::uint16_t Buttons = 0;
    std::uint8_t LeftTrigger = 0;
    std::uint8_t RightTrigger = 0;
    std::int16_t ThumbLX = 0;
    std::int16_t ThumbLY = 0;
    std::int16_t ThumbRX = 0;
    std::int16_t ThumbRY = 0;
};

// Dead zones of the sticks and the trigger threshold XInput recommends.
constexpr std::int32_t LeftThumbDeadZone = 7849;
constexpr std::int32_t RightThumbDeadZone = 8689;
constexpr std::uint8_t TriggerThreshold = 30;

// The lower-case executable file name of the foreground window's program; none without one.
[[nodiscard]] std::optional<std::string> ProgramName();
[[nodiscard]] IdleReading SinceKeyboardOrMouse();
[[nodiscard]] ControllerReading ControllerState();
// 0 inside the dead zone, else the stick's 45-degree sector: 1 left, 3 down, 5 right, 7 up.
[[nodiscard]] int Direction(std::int16_t x, std::int16_t y, std::int32_t deadZone);

// The steps the operations above are made of.

// The state the operations keep for the life of the process: the last foreground window's
// program name, and whether controllers are off for good. The operations share one; tests
// make their own.
class Watch {
public:
    [[nodiscard]] std::optional<std::string> ProgramName();
    [[nodiscard]] ControllerReading ControllerState();

private:
    std::uintptr_t window_ = 0;
    std::uint32_t processId_ = 0;
    std::optional<std::string> name_;
    bool controllersOff_ = false;
};

// Milliseconds from the 32-bit tick of the last input to the current 64-bit tick count, right
// across the 49.7-day wrap of the 32-bit tick.
[[nodiscard]] std::uint32_t ElapsedMilliseconds(std::uint64_t tickCount, std::uint32_t lastInputTick);
// Folds one connected pad into the controllers' hash.
[[nodiscard]] std::int32_t CombinePad(std::int32_t hash, std::uint32_t index, const Pad& pad);

}  // namespace Veridane::Platform::Foreground
