#pragma once
// Interface and rule identifiers, with the SDK's field layout so they pass to Windows as they are.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Os {

struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};

    // "0a1b2c3d-..." or "{0a1b2c3d-...}", hexadecimal digits in either case; none otherwise.
    static std::optional<Guid> Parse(std::string_view text);
    // A fresh random identifier (version 4).
    static Guid Random();

    // Lower-case digits, hyphenated: "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d".
    std::string ToString() const;
    // The same in braces, as Windows names registry keys and adapters.
    std::string Braced() const;

    friend bool operator==(const Guid&, const Guid&) = default;
    friend auto operator<=>(const Guid&, const Guid&) = default;
};

}  // namespace Veridane::Os
