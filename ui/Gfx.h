#pragma once
// The drawing rules that need no Windows: lengths in units of 1/96 inch become pixels at the
// window's DPI, and each font role has its size, weight and face.
#include <cstdint>
#include <string_view>

namespace Veridane::Ui {

enum class FontRole : std::int32_t { HeroTitle, HeroSub, Pill, Label, Title, Body, Small, Button, Code, Input };

namespace Gfx {

// n × dpi ÷ 96, rounded half to even, saturated to 32 bits. Each constant is scaled on its own,
// so Scale(16) + Scale(18) is not always Scale(34).
[[nodiscard]] std::int32_t Scale(std::int32_t units, std::uint32_t dpi) noexcept;

struct FontSpec {
    std::int32_t Size;  // character height in units
    std::int32_t Weight;
    std::wstring_view Face;
};

// The role's font: the embedded brand face when all brand fonts loaded, else the system's.
[[nodiscard]] FontSpec FontFor(FontRole role, bool brand) noexcept;

}  // namespace Gfx

}  // namespace Veridane::Ui
