#pragma once
// The window's colours. Each is written #RRGGBB and stored as Windows takes it, a COLORREF
// 0x00BBGGRR.
#include <cstdint>
#include <utility>

#include "ui/StatusView.h"

namespace Veridane::Ui {

using Colour = std::uint32_t;

// #RRGGBB as a COLORREF.
constexpr Colour Rgb(std::uint32_t rrggbb) {
    return (rrggbb >> 16 & 0xFF) | (rrggbb & 0xFF00) | (rrggbb & 0xFF) << 16;
}

namespace Theme {

inline constexpr Colour Window = Rgb(0xF3F4F6);  // also under the footer's button
inline constexpr Colour Header = Rgb(0x16191D);
inline constexpr Colour TitleText = Rgb(0xFFFFFF);
inline constexpr Colour SubtitleText = Rgb(0xAAB1B9);
inline constexpr Colour MarkOn = Rgb(0xC45C26);
inline constexpr Colour MarkOff = Rgb(0x8A929B);
inline constexpr Colour Surface = Rgb(0xFFFFFF);  // cards, the code box, under the cards' buttons
inline constexpr Colour Border = Rgb(0xE2E4E8);
inline constexpr Colour Alert = Rgb(0xB23A3A);
inline constexpr Colour MutedText = Rgb(0x5C6570);
inline constexpr Colour Ink = Rgb(0x121417);
inline constexpr Colour Accent = Rgb(0xC45C26);
inline constexpr Colour AccentHot = Rgb(0xA84E20);
inline constexpr Colour Highlight = Rgb(0xECEEF1);
inline constexpr Colour DangerText = Rgb(0xB23A3A);

// (background, foreground) of a pill or banner.
std::pair<Colour, Colour> ToneColors(Tone tone) noexcept;

// GDI+'s ARGB: alpha × 2^24 + red × 2^16 + green × 2^8 + blue.
constexpr std::uint32_t Argb(Colour colour, std::uint8_t alpha) {
    return std::uint32_t{alpha} << 24 | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

}  // namespace Theme

}  // namespace Veridane::Ui
