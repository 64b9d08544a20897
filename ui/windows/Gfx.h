#pragma once
// The process-wide drawing functions of the tray window: the brand fonts, a font per role and
// DPI, text measured and drawn with GDI, and anti-aliased shapes drawn with GDI+.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/Gfx.h"
#include "ui/MainLayout.h"
#include "ui/Theme.h"
#include "ui/windows/GdiHandles.h"

namespace Veridane::Ui::Gfx {

// Starts GDI+ and adds the three embedded brand fonts to the process; when one does not load,
// every role uses its system face and one warning is logged. Called once, at the tray's start.
void Init();
// Adds an embedded font to the process's private fonts; whether it was added.
bool LoadFont(const wchar_t* name);
// Whether all three brand fonts loaded.
bool Brand();

// The role's font at the DPI, made once and kept for the life of the process.
HFONT Font(FontRole role, std::uint32_t dpi);
void Text(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi, Colour colour, const Rect& bounds,
          std::uint32_t format);
std::int32_t MeasureHeight(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi, std::int32_t width);
std::int32_t MeasureWidth(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi);
void FillRect(HDC dc, const Rect& bounds, Colour colour);

Windows::UniquePath RoundedPath(float x, float y, float width, float height, float radius);
Windows::UniqueGraphics Graphics(HDC dc);
// A rounded rectangle, filled, with a border of the width inside its edge when it has one.
void RoundRect(HDC dc, const Rect& bounds, std::int32_t radius, Colour fill, std::optional<Colour> border,
               float borderWidth);
// The header's mark, drawn in a square of `size` pixels from (x, y).
void Rings(HDC dc, float x, float y, float size, Colour colour);

// Measures text for the layout in a device context at a DPI.
class DcMeasure : public TextMeasure {
public:
    DcMeasure(HDC dc, std::uint32_t dpi) : dc_(dc), dpi_(dpi) {}
    std::int32_t Height(std::string_view text, FontRole role, std::int32_t width) override {
        return MeasureHeight(dc_, text, role, dpi_, width);
    }
    std::int32_t Width(std::string_view text, FontRole role) override { return MeasureWidth(dc_, text, role, dpi_); }

private:
    HDC dc_;
    std::uint32_t dpi_;
};

}  // namespace Veridane::Ui::Gfx
