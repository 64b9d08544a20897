/*
 * Draws everything for the tray window. Init starts GDI+ and adds the embedded brand fonts, and
 * sets the brand flag. Font reads that flag when it makes a role's font for a DPI, so Init must
 * run before the first Font call; otherwise the cache keeps system faces. The text functions
 * select a cached font, draw or measure with GDI, and put the previous font back. The shape
 * functions make a GDI+ graphics object, a path, a brush and a pen for each call, and all of them
 * are deleted when the call ends.
 */
#include "ui/windows/Gfx.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/Log.h"
#include "os/windows/Wide.h"
#include "ui/windows/NativeUi.h"
#include "ui/windows/Resources.h"

namespace Veridane::Ui::Gfx {

namespace {

namespace Native = Ui::Windows::Native;
using Os::Windows::Wide;

std::atomic<bool> brand{false};

RECT ToRect(const Rect& r) { return RECT{r.Left, r.Top, r.Right, r.Bottom}; }

}  // namespace

void Init() {
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    try {
        Native::GdiplusStartup(&token, &input, nullptr);
    } catch (const Native::MissingBinding&) {
        // Without GDI+ the shapes are not drawn; text still is.
    }
    // Written as LoadFont(name) && all so that each font is still tried after one fails; the other
    // order would skip the rest at the first failure.
    bool all = true;
    for (const wchar_t* name : {L"IBMPlexSans-Regular.ttf", L"IBMPlexSans-SemiBold.ttf", L"IBMPlexMono-Medium.ttf"})
        all = LoadFont(name) && all;
    // Font reads this when it makes a font, and the cache keeps that choice for the process.
    brand = all;
    if (!all) Core::Log::Warn("Brand fonts did not load; using Segoe UI.");
}

bool LoadFont(const wchar_t* name) {
    auto bytes = Resources::Find(name);
    if (!bytes) return false;
    DWORD count = 0;
    // The font is private to the process; the call copies the bytes.
    HANDLE added = Native::AddFontMemResourceEx(const_cast<std::uint8_t*>(bytes->data()),
                                                static_cast<DWORD>(bytes->size()), nullptr, &count);
    // Added only when a handle came back and at least one font was found in the bytes. The handle
    // is not kept, so the font stays added.
    return added && count != 0;
}

bool Brand() { return brand; }

// Cached per (DPI, role) under a mutex, so callers on any thread share one HFONT. The handles are
// never deleted.
HFONT Font(FontRole role, std::uint32_t dpi) {
    static std::mutex lock;
    static std::map<std::pair<std::uint32_t, FontRole>, HFONT> cache;
    std::lock_guard guard(lock);
    auto key = std::pair(dpi, role);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    FontSpec wanted = FontFor(role, brand);
    LOGFONTW font{};
    // A negative height asks for that character height, not cell height, at the scaled size.
    font.lfHeight = -Scale(wanted.Size, dpi);
    font.lfWeight = wanted.Weight;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    // At most LF_FACESIZE - 1 characters are copied into the zeroed struct, so a longer face name
    // is cut and still ends in zero.
    wanted.Face.copy(font.lfFaceName, std::min<std::size_t>(wanted.Face.size(), LF_FACESIZE - 1));
    HFONT made = Native::CreateFontIndirectW(&font);
    // A font that could not be made is not kept: the next call tries again.
    if (made) cache.emplace(key, made);
    return made;
}

void Text(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi, Colour colour, const Rect& bounds,
          std::uint32_t format) {
    std::wstring wide = Wide(text);
    RECT r = ToRect(bounds);
    // Selected puts the earlier font back when the call returns.
    Windows::Selected font(dc, Font(role, dpi));
    Native::SetTextColor(dc, colour);
    // Transparent mode leaves the pixels behind the glyphs as they are, with no box filled around
    // them.
    Native::SetBkMode(dc, TRANSPARENT);
    Native::DrawTextW(dc, wide.data(), static_cast<int>(wide.size()), &r, format);
}

std::int32_t MeasureHeight(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi, std::int32_t width) {
    std::wstring wide = Wide(text);
    // The width is fixed and the height starts at zero; the result is the height DrawTextW leaves
    // in r for the wrapped text.
    RECT r{0, 0, width, 0};
    Windows::Selected font(dc, Font(role, dpi));
    Native::DrawTextW(dc, wide.data(), static_cast<int>(wide.size()), &r, TextFormat::MeasureWrapped);
    return r.bottom - r.top;
}

std::int32_t MeasureWidth(HDC dc, std::string_view text, FontRole role, std::uint32_t dpi) {
    std::wstring wide = Wide(text);
    RECT r{0, 0, 0, 0};
    Windows::Selected font(dc, Font(role, dpi));
    Native::DrawTextW(dc, wide.data(), static_cast<int>(wide.size()), &r, TextFormat::MeasureOneLine);
    return r.right - r.left;
}

void FillRect(HDC dc, const Rect& bounds, Colour colour) {
    // A brush is made for each call and deleted on return; if it cannot be made, nothing is
    // filled.
    Windows::UniqueGdiObject brush(Native::CreateSolidBrush(colour));
    RECT r = ToRect(bounds);
    if (brush) Native::FillRect(dc, &r, static_cast<HBRUSH>(brush.get()));
}

Windows::UniquePath RoundedPath(float x, float y, float width, float height, float radius) {
    // d is the corner diameter, capped so that opposite arcs cannot cross: radius 8 on a 10 by 40
    // box gives d = min(16, 10, 40) = 10.
    float d = std::min({2 * radius, width, height});
    Windows::UniquePath path;
    Native::GdipCreatePath(Gdiplus::FillModeAlternate, path.put());
    if (!path) return path;
    // The four quarter arcs go clockwise from the upper left: 180, 270, 0 and 90 degrees. Closing
    // the figure joins them with the straight edges.
    Native::GdipAddPathArc(path.get(), x, y, d, d, 180, 90);
    Native::GdipAddPathArc(path.get(), x + width - d, y, d, d, 270, 90);
    Native::GdipAddPathArc(path.get(), x + width - d, y + height - d, d, d, 0, 90);
    Native::GdipAddPathArc(path.get(), x, y + height - d, d, d, 90, 90);
    Native::GdipClosePathFigure(path.get());
    return path;
}

Windows::UniqueGraphics Graphics(HDC dc) {
    Windows::UniqueGraphics graphics;
    Native::GdipCreateFromHDC(dc, graphics.put());
    if (graphics) {
        Native::GdipSetSmoothingMode(graphics.get(), Gdiplus::SmoothingModeAntiAlias);
        Native::GdipSetPixelOffsetMode(graphics.get(), Gdiplus::PixelOffsetModeHalf);
    }
    return graphics;
}

void RoundRect(HDC dc, const Rect& bounds, std::int32_t radius, Colour fill, std::optional<Colour> border,
               float borderWidth) {
    Windows::UniqueGraphics graphics = Graphics(dc);
    if (!graphics) return;
    // GDI+ centres a pen on the path, so moving the path in by half the border keeps the whole
    // border inside bounds. For example, a border of 2 moves each edge in by 1.
    float inset = border ? borderWidth / 2 : 0.0f;
    Windows::UniquePath path = RoundedPath(static_cast<float>(bounds.Left) + inset, static_cast<float>(bounds.Top) + inset,
                                           static_cast<float>(bounds.Width()) - 2 * inset - 0.01f,
                                           static_cast<float>(bounds.Height()) - 2 * inset - 0.01f,
                                           static_cast<float>(radius));
    if (!path) return;
    Windows::UniqueBrush brush;
    Native::GdipCreateSolidFill(Theme::Argb(fill, 255), brush.put());
    // The fill comes first, so the border is drawn over its edge.
    if (brush) Native::GdipFillPath(graphics.get(), brush.get(), path.get());
    if (border) {
        Windows::UniquePen pen;
        Native::GdipCreatePen1(Theme::Argb(*border, 255), borderWidth, Gdiplus::UnitPixel, pen.put());
        if (pen) Native::GdipDrawPath(graphics.get(), pen.get(), path.get());
    }
}

void Rings(HDC dc, float x, float y, float size, Colour colour) {
    Windows::UniqueGraphics graphics = Graphics(dc);
    if (!graphics) return;
    // The mark is laid out on a 128-unit grid. For size 64, s is 0.5: the centre is 32 pixels in,
    // the pen is 4 wide, and the radii are 11, 18 and 25.
    float s = size / 128;
    float cx = x + 64 * s;
    float cy = y + 64 * s;
    Windows::UniquePen pen;
    Native::GdipCreatePen1(Theme::Argb(colour, 255), 8 * s, Gdiplus::UnitPixel, pen.put());
    if (!pen) return;
    float inner = 22 * s;
    Native::GdipDrawEllipse(graphics.get(), pen.get(), cx - inner, cy - inner, 2 * inner, 2 * inner);
    // The outer rings open by 24 degrees on the upper right.
    for (float r : {36 * s, 50 * s})
        Native::GdipDrawArc(graphics.get(), pen.get(), cx - r, cy - r, 2 * r, 2 * r, -48, 336);
}

}  // namespace Veridane::Ui::Gfx
