#pragma once
// Owners of the GDI and GDI+ objects the drawing code makes for one paint or one shape.
#include "os/windows/Unique.h"
#include "ui/windows/NativeUi.h"

namespace Veridane::Ui::Windows {

using Os::Windows::Unique;

struct GdiObjectPolicy {
    using Type = HGDIOBJ;
    static Type Invalid() { return nullptr; }
    static void Close(Type object) { Native::DeleteObject(object); }
};
struct MemoryDcPolicy {
    using Type = HDC;
    static Type Invalid() { return nullptr; }
    static void Close(Type dc) { Native::DeleteDC(dc); }
};
struct GraphicsPolicy {
    using Type = Gdiplus::GpGraphics*;
    static Type Invalid() { return nullptr; }
    static void Close(Type graphics) { Native::GdipDeleteGraphics(graphics); }
};
struct BrushPolicy {
    using Type = Gdiplus::GpSolidFill*;
    static Type Invalid() { return nullptr; }
    static void Close(Type brush) { Native::GdipDeleteBrush(brush); }
};
struct PenPolicy {
    using Type = Gdiplus::GpPen*;
    static Type Invalid() { return nullptr; }
    static void Close(Type pen) { Native::GdipDeletePen(pen); }
};
struct PathPolicy {
    using Type = Gdiplus::GpPath*;
    static Type Invalid() { return nullptr; }
    static void Close(Type path) { Native::GdipDeletePath(path); }
};

// Brushes, bitmaps and fonts made for one use.
using UniqueGdiObject = Unique<GdiObjectPolicy>;
// Memory device contexts of the double buffering.
using UniqueMemoryDc = Unique<MemoryDcPolicy>;
using UniqueGraphics = Unique<GraphicsPolicy>;
using UniqueBrush = Unique<BrushPolicy>;
using UniquePen = Unique<PenPolicy>;
using UniquePath = Unique<PathPolicy>;

// Selects an object into a device context and puts the previous one back at the end.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object) : dc_(dc), previous_(Native::SelectObject(dc, object)) {}
    ~Selected() { Native::SelectObject(dc_, previous_); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// The window's device context from GetDC, released at the end.
class WindowDc {
public:
    explicit WindowDc(HWND window) : window_(window), dc_(Native::GetDC(window)) {}
    ~WindowDc() {
        if (dc_) Native::ReleaseDC(window_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    HDC get() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// A memory bitmap to draw into, copied to its target in one piece: the double buffering.
class OffscreenBitmap {
public:
    OffscreenBitmap(HDC target, int width, int height);
    ~OffscreenBitmap();
    OffscreenBitmap(const OffscreenBitmap&) = delete;
    OffscreenBitmap& operator=(const OffscreenBitmap&) = delete;

    HDC dc() const { return dc_.get(); }
    bool Ready() const { return dc_ && bitmap_; }
    void CopyTo(HDC target, int x, int y) const;

private:
    UniqueMemoryDc dc_;
    UniqueGdiObject bitmap_;
    HGDIOBJ previous_ = nullptr;
    int width_;
    int height_;
};

}  // namespace Veridane::Ui::Windows
