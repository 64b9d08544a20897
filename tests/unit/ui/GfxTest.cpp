/*
 * Checks the DPI scaling of layout units, the font each role gets with and without the brand
 * faces, and the theme's colour packing and tone pairs.
 */
#include "ui/Gfx.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace Veridane::Ui {
namespace {

TEST(Gfx, ScaleRoundsEachConstantHalfToEven) {
    struct Case {
        std::int32_t units;
        std::uint32_t dpi;
        std::int32_t pixels;
    };
    // Pixels are units × dpi / 96, rounded half to even. At 120, 6 is 7.5 and goes up to 8, and 10
    // is 12.5 and goes down to 12. At 144, −3 is −4.5 and goes to −4.
    for (auto [units, dpi, pixels] : std::initializer_list<Case>{
             {440, 96, 440}, {18, 96, 18}, {0, 144, 0},
             // 120 DPI: 22.5 goes down to the even 22, 45 stays.
             {18, 120, 22}, {36, 120, 45}, {2, 120, 2}, {6, 120, 8}, {10, 120, 12}, {14, 120, 18},
             // 144 DPI: 1.5 times; 1.5 goes up to 2, 4.5 down to 4, 37.5 up to 38.
             {1, 144, 2}, {3, 144, 4}, {25, 144, 38}, {16, 144, 24}, {440, 144, 660},
             {192, 192, 384}, {21, 192, 42}, {11, 192, 22},
             {-3, 144, -4}, {-1, 144, -2},
             {440, 480, 2200}}) {
        EXPECT_EQ(Gfx::Scale(units, dpi), pixels) << units << " at " << dpi;
    }
}

TEST(Gfx, ScaleSaturatesAt32Bits) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    // Doubling the largest value overflows 32 bits, so the result clamps to it. 2^30 doubled is
    // 2^31, one past the largest, and clamps too. The smallest value doubled clamps to the
    // smallest.
    EXPECT_EQ(Gfx::Scale(max, 192), max);
    EXPECT_EQ(Gfx::Scale(1 << 30, 192), max);
    EXPECT_EQ(Gfx::Scale(min, 192), min);
    EXPECT_EQ(Gfx::Scale(max, 96), max);
}

TEST(Gfx, EveryRoleFallsBackToASystemFace) {
    for (FontRole role : {FontRole::HeroTitle, FontRole::HeroSub, FontRole::Pill, FontRole::Label, FontRole::Title,
                          FontRole::Body, FontRole::Small, FontRole::Button, FontRole::Code, FontRole::Input}) {
        auto brand = Gfx::FontFor(role, true);
        auto system = Gfx::FontFor(role, false);
        EXPECT_EQ(brand.Size, system.Size);
        EXPECT_EQ(brand.Weight, system.Weight);
        EXPECT_TRUE(brand.Face.starts_with(L"IBM Plex ")) << static_cast<int>(role);
        EXPECT_TRUE(system.Face == L"Segoe UI" || system.Face == L"Segoe UI Semibold" || system.Face == L"Consolas")
            << static_cast<int>(role);
    }
    EXPECT_EQ(Gfx::FontFor(FontRole::Code, false).Face, L"Consolas");
    // A role value outside the enum still gets a font, of size 16.
    EXPECT_EQ(Gfx::FontFor(static_cast<FontRole>(99), false).Size, 16);
}

TEST(Theme, ColoursAreColorrefsAndArgbPutsRedHigh) {
    // Rgb swaps the red and blue bytes into COLORREF order, with red lowest. Argb puts the given
    // alpha on top and red back in the next byte down.
    EXPECT_EQ(Rgb(0xC45C26), 0x00265CC4u);
    EXPECT_EQ(Theme::Header, 0x001D1916u);
    EXPECT_EQ(Theme::Argb(Theme::MarkOn, 255), 0xFFC45C26u);
    EXPECT_EQ(Theme::Argb(Rgb(0x123456), 0x80), 0x80123456u);
    auto [back, fore] = Theme::ToneColors(Tone::Danger);
    EXPECT_EQ(back, Rgb(0xF6E2E2));
    EXPECT_EQ(fore, Rgb(0x6C1F1F));
    // An unknown tone gets the neutral pair.
    EXPECT_EQ(Theme::ToneColors(static_cast<Tone>(7)), Theme::ToneColors(Tone::Neutral));
}

}  // namespace
}  // namespace Veridane::Ui
