#pragma once
// The tray window's layout: a view becomes positioned texts, boxes, buttons and the code box,
// in pixels at the window's DPI. Only the text measuring comes from outside, so the arithmetic
// is the same in both builds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/Gfx.h"
#include "ui/StatusView.h"
#include "ui/Theme.h"

namespace Veridane::Ui {

struct Rect {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Right = 0;
    std::int32_t Bottom = 0;

    std::int32_t Width() const { return Right - Left; }
    std::int32_t Height() const { return Bottom - Top; }
    bool Empty() const { return Right <= Left || Bottom <= Top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// DrawTextW's format flags of the layout.
namespace TextFormat {
inline constexpr std::uint32_t Wrapped = 0x810;       // DT_WORDBREAK | DT_NOPREFIX
inline constexpr std::uint32_t OneLine = 0x820;       // DT_SINGLELINE | DT_NOPREFIX
inline constexpr std::uint32_t Centred = 0x825;       // DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX
inline constexpr std::uint32_t Footer = 0x8826;       // DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS
inline constexpr std::uint32_t MeasureWrapped = 0xC10;  // DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX
inline constexpr std::uint32_t MeasureOneLine = 0xC20;  // DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX
}  // namespace TextFormat

struct TextEntry {
    std::string Text;
    FontRole Role = FontRole::Body;
    Ui::Colour Colour = 0;
    std::uint32_t Format = TextFormat::Wrapped;
    Rect Bounds;
    friend bool operator==(const TextEntry&, const TextEntry&) = default;
};

// A rounded box; its border, when it has one, is 1 pixel wide.
struct Box {
    Ui::Colour Fill = 0;
    std::int32_t Radius = 0;
    Rect Bounds;
    std::optional<Ui::Colour> Border;
    friend bool operator==(const Box&, const Box&) = default;
};

// A button control of the view, where it goes and the colour under its corners.
struct ButtonPlacement {
    ButtonSpec Spec;
    Rect Bounds;
    Ui::Colour Surface = Theme::Surface;
};

struct LayoutResult {
    Rect Header;
    Rect Mark;
    Rect Pill;    // empty without a pill
    Rect Banner;  // empty without a banner
    std::vector<TextEntry> Texts;  // in drawing order
    std::vector<Box> Boxes;        // in drawing order
    std::vector<ButtonPlacement> Buttons;  // in the order they were laid out
    std::optional<Rect> CodeBox;  // the code box control, when a code-entry line was laid out
    std::int32_t ContentHeight = 0;
};

// Measures text in a role's font at the layout's DPI.
class TextMeasure {
public:
    virtual ~TextMeasure() = default;
    // The height of the text word-wrapped at the width.
    virtual std::int32_t Height(std::string_view text, FontRole role, std::int32_t width) = 0;
    // The width of the text on one line.
    virtual std::int32_t Width(std::string_view text, FontRole role) = 0;
};

namespace MainLayout {

// The window's fixed column, in units.
inline constexpr std::int32_t ColumnWidth = 440;

[[nodiscard]] LayoutResult Layout(const View& view, std::uint32_t dpi, TextMeasure& measure);

// Lays a row of buttons from (left, top) within the width, wrapping a button that does not fit
// to the next row (the first of a row never wraps). Returns the bottom of the last row.
std::int32_t PlaceButtons(const std::vector<ButtonSpec>& buttons, std::int32_t left, std::int32_t width,
                          std::int32_t top, Colour surface, std::uint32_t dpi, TextMeasure& measure,
                          std::vector<ButtonPlacement>& placed);

}  // namespace MainLayout

}  // namespace Veridane::Ui
