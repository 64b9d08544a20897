#include "ui/windows/GdiHandles.h"

namespace Veridane::Ui::Windows {

OffscreenBitmap::OffscreenBitmap(HDC target, int width, int height)
    : dc_(Native::CreateCompatibleDC(target)),
      bitmap_(Native::CreateCompatibleBitmap(target, width, height)),
      width_(width),
      height_(height) {
    if (Ready()) previous_ = Native::SelectObject(dc_.get(), bitmap_.get());
}

OffscreenBitmap::~OffscreenBitmap() {
    // The bitmap can only be deleted once it is no longer selected.
    if (previous_) Native::SelectObject(dc_.get(), previous_);
}

void OffscreenBitmap::CopyTo(HDC target, int x, int y) const {
    if (Ready()) Native::BitBlt(target, x, y, width_, height_, dc_.get(), 0, 0, SRCCOPY);
}

}  // namespace Veridane::Ui::Windows
