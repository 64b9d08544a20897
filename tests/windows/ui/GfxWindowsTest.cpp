// Fonts, icons and shapes through GDI and GDI+ under Wine, which draws GDI+ shapes without
// anti-aliasing: the checks look at geometry (which pixels are covered), not at edge shades.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "ui/windows/Gfx.h"
#include "ui/windows/Icons.h"
#include "ui/windows/Resources.h"

namespace Veridane::Ui {
namespace {

class GfxWindows : public testing::Test {
protected:
    // Gfx::Init runs once for the whole suite, before any test asks for a font, measures text or
    // draws.
    static void SetUpTestSuite() { Gfx::Init(); }
};

// A 32-bit top-down bitmap in a memory context, for reading back what was drawn.
class Canvas {
public:
    // A negative height makes the DIB top-down, so row y starts at bits_[y * width]; untouched
    // pixels read white because the whole area is filled first.
    Canvas(int width, int height) : width_(width), height_(height) {
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
        // bits_ points straight into the bitmap's memory, which GDI writes as it draws into dc_.
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
        // The bitmap that came with the context is kept, so the destructor can select it back
        // before deleting bitmap_, since GDI will not delete a bitmap still selected into a
        // context.
        previous_ = SelectObject(dc_, bitmap_);
        Gfx::FillRect(dc_, {0, 0, width, height}, Rgb(0xFFFFFF));
    }
    ~Canvas() {
        SelectObject(dc_, previous_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    // The pixel as #RRGGBB.
    std::uint32_t At(int x, int y) const {
        // GDI may batch drawing calls, so they are flushed before the memory is read; 32-bit
        // BI_RGB pixels lie as B, G, R, unused, so the low 24 bits read as 0xRRGGBB.
        GdiFlush();
        return bits_[y * width_ + x] & 0xFFFFFF;
    }

private:
    int width_;
    int height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ previous_;
    std::uint32_t* bits_ = nullptr;
};

// The previous font is selected back before returning, so the context is left as it was found.
std::wstring FaceOf(HDC dc, FontRole role, std::uint32_t dpi) {
    HGDIOBJ previous = SelectObject(dc, Gfx::Font(role, dpi));
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, previous);
    return face;
}

TEST_F(GfxWindows, TheEmbeddedBrandFontsAreTheFacesTextIsDrawnIn) {
    ASSERT_TRUE(Gfx::Brand());
    Canvas canvas(8, 8);
    // A face GDI does not know would be replaced silently by another; GetTextFace names the
    // face actually selected.
    EXPECT_EQ(FaceOf(canvas.dc(), FontRole::Body, 96), L"IBM Plex Sans");
    EXPECT_EQ(FaceOf(canvas.dc(), FontRole::HeroTitle, 96), L"IBM Plex Sans SmBld");
    EXPECT_EQ(FaceOf(canvas.dc(), FontRole::Code, 144), L"IBM Plex Mono Medm");
    EXPECT_FALSE(Gfx::LoadFont(L"NoSuchFont.ttf"));
}

TEST_F(GfxWindows, FontsAreMadeOncePerRoleAndDpiAtTheScaledHeight) {
    EXPECT_EQ(Gfx::Font(FontRole::Body, 96), Gfx::Font(FontRole::Body, 96));
    EXPECT_NE(Gfx::Font(FontRole::Body, 96), Gfx::Font(FontRole::Body, 144));
    EXPECT_NE(Gfx::Font(FontRole::Body, 96), Gfx::Font(FontRole::Small, 96));
    // Negative LOGFONT heights ask for the character height rather than the cell; Body's 13 at 96
    // DPI times 1.5 gives 19.5, expected as 20 at 144.
    for (auto [role, dpi, height] : std::initializer_list<std::tuple<FontRole, std::uint32_t, int>>{
             {FontRole::Body, 96, -13}, {FontRole::Body, 144, -20}, {FontRole::Code, 120, -32}, {FontRole::Label, 192, -22}}) {
        LOGFONTW font{};
        ASSERT_TRUE(GetObjectW(Gfx::Font(role, dpi), sizeof font, &font));
        EXPECT_EQ(font.lfHeight, height) << static_cast<int>(role) << " at " << dpi;
        EXPECT_EQ(font.lfQuality, CLEARTYPE_QUALITY);
    }
}

TEST_F(GfxWindows, MeasuringWrapsAtTheWidthAndGrowsWithTheText) {
    Canvas canvas(8, 8);
    std::string sentence = "Lookups from this PC are not reaching the service on this network at all.";
    // The last argument is the wrap width: "PC" fits one line at 300, the sentence needs at least
    // three lines at 120 and only one at 2000.
    std::int32_t one = Gfx::MeasureHeight(canvas.dc(), "PC", FontRole::Body, 96, 300);
    std::int32_t wrapped = Gfx::MeasureHeight(canvas.dc(), sentence, FontRole::Body, 96, 120);
    EXPECT_GT(one, 0);
    EXPECT_GE(wrapped, 3 * one);
    EXPECT_EQ(Gfx::MeasureHeight(canvas.dc(), sentence, FontRole::Body, 96, 2000), one);
    std::int32_t narrow = Gfx::MeasureWidth(canvas.dc(), "Use code", FontRole::Button, 96);
    EXPECT_GT(narrow, 0);
    EXPECT_GT(Gfx::MeasureWidth(canvas.dc(), "Use code", FontRole::Button, 144), narrow);
    EXPECT_GT(Gfx::MeasureWidth(canvas.dc(), "Use the code", FontRole::Button, 96), narrow);
}

TEST_F(GfxWindows, RoundedRectanglesFillInsideTheirCornersAndDrawTheirBorder) {
    Canvas canvas(100, 60);
    // The rectangle spans x 10–90 and y 10–50 with a corner radius of 12 and a 2-pixel border;
    // (11, 11) lies inside the rounded-off corner and stays white.
    Gfx::RoundRect(canvas.dc(), {10, 10, 90, 50}, 12, Rgb(0xC45C26), Rgb(0x121417), 2.0f);
    EXPECT_EQ(canvas.At(50, 30), 0xC45C26u) << "inside";
    EXPECT_EQ(canvas.At(50, 10), 0x121417u) << "top edge";
    EXPECT_EQ(canvas.At(10, 30), 0x121417u) << "left edge";
    EXPECT_EQ(canvas.At(11, 11), 0xFFFFFFu) << "the corner is cut";
    EXPECT_EQ(canvas.At(5, 30), 0xFFFFFFu) << "outside";
    EXPECT_EQ(canvas.At(91, 30), 0xFFFFFFu) << "outside";

    Canvas plain(60, 40);
    // A radius of 20 on a height of 40 makes the short ends fully round, and no border colour
    // means the edge pixels hold the fill.
    Gfx::RoundRect(plain.dc(), {0, 0, 60, 40}, 20, Rgb(0xECEEF1), std::nullopt, 1.0f);
    EXPECT_EQ(plain.At(30, 20), 0xECEEF1u);
    EXPECT_EQ(plain.At(30, 1), 0xECEEF1u) << "no border";
    EXPECT_EQ(plain.At(1, 1), 0xFFFFFFu) << "a pill's ends are round";
}

TEST_F(GfxWindows, TheMarkIsThreeRingsWithAGapOnTheUpperRight) {
    Canvas canvas(128, 128);
    // Drawn at the origin with size 128, the rings centre on (64, 64) with radii 22, 36 and 50.
    Gfx::Rings(canvas.dc(), 0, 0, 128, Rgb(0xC45C26));
    EXPECT_EQ(canvas.At(64, 64), 0xFFFFFFu) << "the centre is open";
    for (int r : {22, 36, 50}) {
        EXPECT_EQ(canvas.At(64 - r, 64), 0xC45C26u) << "left of ring " << r;
        EXPECT_EQ(canvas.At(64, 64 + r), 0xC45C26u) << "below ring " << r;
        EXPECT_EQ(canvas.At(64 + r, 64), 0xC45C26u) << "right of ring " << r;
    }
    EXPECT_EQ(canvas.At(64 + 22 * 0.5, 64 - 22 * 0.866), 0xC45C26u) << "the inner circle is whole";
    // At -60 degrees, inside the outer rings' gap.
    EXPECT_EQ(canvas.At(64 + 36 / 2, 64 - 31), 0xFFFFFFu);
    EXPECT_EQ(canvas.At(64 + 50 / 2, 64 - 43), 0xFFFFFFu);
    EXPECT_EQ(canvas.At(64 + 50 * 0.5, 64 + 43), 0xC45C26u) << "the same angle below is drawn";
}

// An ICO begins with a 6-byte header whose bytes 4–5 hold the image count, then one 16-byte entry
// per image with its width in byte 0 (0 meaning 256) and its bit count in bytes 6–7; a missing
// resource gives an empty set.
std::set<int> ImageWidths(const wchar_t* name) {
    auto file = Resources::Find(name);
    std::set<int> widths;
    if (!file || file->size() < 6) return widths;
    int count = (*file)[4] | (*file)[5] << 8;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* entry = file->data() + 6 + 16 * i;
        int bits = entry[6] | entry[7] << 8;
        EXPECT_EQ(bits, 32) << "image " << i;
        widths.insert(entry[0] == 0 ? 256 : entry[0]);
    }
    return widths;
}

TEST_F(GfxWindows, TheEmbeddedIconsHoldEverySizeIn32Bits) {
    std::set<int> tray{16, 20, 24, 32, 40, 48, 64};
    for (const wchar_t* name : {L"tray-on.ico", L"tray-off.ico", L"tray-attention.ico", L"tray-problem.ico"})
        EXPECT_EQ(ImageWidths(name), tray);
    EXPECT_EQ(ImageWidths(L"app.ico"), (std::set<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

// GetIconInfo hands back bitmaps the caller must delete; a monochrome icon has only a mask, whose
// width is still the icon's width.
int IconWidth(HICON icon) {
    ICONINFO info{};
    // -1 marks a handle GetIconInfo could not read.
    if (!GetIconInfo(icon, &info)) return -1;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

TEST_F(GfxWindows, IconsLoadAtTheAskedSizeOnceAndMissingOnesGiveNone) {
    // 18 and 96 are not among tray-on.ico's images, so Load must still give an icon of the asked
    // width, and the same handle on a second call.
    for (int size : {16, 18, 20, 32, 64, 96}) {
        HICON icon = Icons::Load(L"tray-on.ico", size);
        ASSERT_NE(icon, nullptr) << size;
        EXPECT_EQ(IconWidth(icon), size);
        EXPECT_EQ(Icons::Load(L"tray-on.ico", size), icon) << "cached";
    }
    EXPECT_NE(Icons::Load(L"tray-off.ico", 16), Icons::Load(L"tray-on.ico", 16));
    EXPECT_EQ(IconWidth(Icons::Load(L"app.ico", 256)), 256);
    // An unknown resource name gives a null icon.
    EXPECT_EQ(Icons::Load(L"tray-none.ico", 16), nullptr);
}

}  // namespace
}  // namespace Veridane::Ui
