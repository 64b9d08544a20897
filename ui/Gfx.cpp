#include "ui/Gfx.h"

#include <cmath>
#include <limits>

namespace Veridane::Ui::Gfx {

std::int32_t Scale(std::int32_t units, std::uint32_t dpi) noexcept {
    double exact = static_cast<double>(units) * static_cast<double>(dpi) / 96.0;
    double down = std::floor(exact);
    double rest = exact - down;
    double rounded = rest > 0.5 || (rest == 0.5 && std::fmod(down, 2.0) != 0.0) ? down + 1.0 : down;
    if (rounded >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (rounded < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

FontSpec FontFor(FontRole role, bool brand) noexcept {
    // The faces are the family names the embedded files carry (resources/fetch-fonts.py checks
    // them at build time): GDI finds a private font by that name and by no other.
    constexpr std::wstring_view sans = L"IBM Plex Sans";
    constexpr std::wstring_view sansSemiBold = L"IBM Plex Sans SmBld";
    constexpr std::wstring_view mono = L"IBM Plex Mono Medm";
    struct Row {
        std::int32_t size;
        std::int32_t weight;
        std::wstring_view brandFace;
        std::wstring_view systemFace;
    };
    auto row = [&]() -> Row {
        switch (role) {
            case FontRole::HeroTitle: return {21, 600, sansSemiBold, L"Segoe UI Semibold"};
            case FontRole::HeroSub: return {13, 400, sans, L"Segoe UI"};
            case FontRole::Pill: return {12, 600, sansSemiBold, L"Segoe UI Semibold"};
            case FontRole::Label: return {11, 600, sansSemiBold, L"Segoe UI Semibold"};
            case FontRole::Title: return {15, 600, sansSemiBold, L"Segoe UI Semibold"};
            case FontRole::Body: return {13, 400, sans, L"Segoe UI"};
            case FontRole::Small: return {12, 400, sans, L"Segoe UI"};
            case FontRole::Button: return {13, 600, sansSemiBold, L"Segoe UI Semibold"};
            case FontRole::Code: return {26, 500, mono, L"Consolas"};
            case FontRole::Input: break;
        }
        return {16, 500, mono, L"Consolas"};
    }();
    return {row.size, row.weight, brand ? row.brandFace : row.systemFace};
}

}  // namespace Veridane::Ui::Gfx
