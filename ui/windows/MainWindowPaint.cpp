// The window's layout applied to its controls, its double-buffered painting, and the
// owner-drawn buttons.
#include <set>
#include <string>

#include "ui/windows/GdiHandles.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {

namespace {

namespace Native = Ui::Windows::Native;

// Moves and resizes a control to a layout rectangle and asks it to repaint, so a control that only
// moves is redrawn in its new place.
void Move(HWND control, const Rect& bounds) {
    Native::MoveWindow(control, bounds.Left, bounds.Top, bounds.Width(), bounds.Height(), TRUE);
}

}  // namespace

// Recomputes the layout for the view at the window's DPI, measuring text with a device context of
// the window; the inner scope gives that context back before any control is touched. Paint and
// DrawButton later read the stored result.
void MainWindow::LayOut(const View& view) {
    {
        Windows::WindowDc dc(window_);
        Gfx::DcMeasure measure(dc.get(), dpi_);
        layout_ = MainLayout::Layout(view, dpi_, measure);
    }
    contentHeight_ = layout_.ContentHeight;

    // Action ids placed in this pass, so the loop below can tell which existing buttons the view
    // no longer has.
    std::set<std::string> used;
    for (const ButtonPlacement& placement : layout_.Buttons) {
        HWND button = ButtonFor(placement.Spec);
        if (!button) continue;
        used.insert(placement.Spec.Id);
        // The colour behind each button is stored so DrawButton can fill the corners outside its
        // rounded shape with it.
        surfaceByButton_[button] = placement.Surface;
        Move(button, placement.Bounds);
        Native::ShowWindow(button, SW_SHOW);
        // No background erase is asked for, since DrawButton covers the whole button rectangle.
        Native::InvalidateRect(button, nullptr, FALSE);
    }
    // Buttons are kept for when their screen comes back; the others of this one are hidden.
    for (const auto& [action, button] : buttonsByAction_)
        if (!used.contains(action)) Native::ShowWindow(button, SW_HIDE);
    if (codeBox_) {
        if (layout_.CodeBox) Move(codeBox_, *layout_.CodeBox);
        Native::ShowWindow(codeBox_, layout_.CodeBox ? SW_SHOW : SW_HIDE);
    }
}

// Draws the whole client area into an off-screen bitmap and copies it to the screen in one step,
// so no half-drawn frame is seen; before the model has a view only the window colour is shown.
void MainWindow::Paint() {
    PAINTSTRUCT paint{};
    HDC target = Native::BeginPaint(window_, &paint);
    if (!target) return;
    RECT client{};
    Native::GetClientRect(window_, &client);
    {
        Windows::OffscreenBitmap buffer(target, client.right, client.bottom);
        if (buffer.Ready()) {
            HDC dc = buffer.dc();
            Gfx::FillRect(dc, {0, 0, client.right, client.bottom}, Theme::Window);
            if (const std::optional<View>& view = model_.CurrentView()) {
                Gfx::FillRect(dc, layout_.Header, Theme::Header);
                const Rect& mark = layout_.Mark;
                Gfx::Rings(dc, static_cast<float>(mark.Left), static_cast<float>(mark.Top),
                           static_cast<float>(mark.Width()), view->MarkOn ? Theme::MarkOn : Theme::MarkOff);
                // Half the height as corner radius gives the pill round ends: a pill 24 pixels
                // high gets a radius of 12.
                if (view->Pill && !layout_.Pill.Empty()) {
                    auto [back, fore] = Theme::ToneColors(view->Pill->Tone);
                    Gfx::RoundRect(dc, layout_.Pill, layout_.Pill.Height() / 2, back, std::nullopt, 1.0f);
                    Gfx::Text(dc, view->Pill->Text, FontRole::Pill, dpi_, fore, layout_.Pill, TextFormat::Centred);
                }
                if (view->Banner && !layout_.Banner.Empty())
                    Gfx::RoundRect(dc, layout_.Banner, S(8), Theme::ToneColors(view->Banner->Tone).first, std::nullopt,
                                   1.0f);
                // Boxes come before texts, so text is drawn on top of them.
                for (const Box& box : layout_.Boxes) Gfx::RoundRect(dc, box.Bounds, box.Radius, box.Fill, box.Border, 1.0f);
                for (const TextEntry& text : layout_.Texts)
                    Gfx::Text(dc, text.Text, text.Role, dpi_, text.Colour, text.Bounds, text.Format);
            }
            buffer.CopyTo(target, 0, 0);
        }
    }
    Native::EndPaint(window_, &paint);
}

// Paints one owner-drawn button off-screen in its current state; a control id with no recorded
// spec is left undrawn.
void MainWindow::DrawButton(const DRAWITEMSTRUCT& item) {
    auto entry = specsById_.find(static_cast<int>(item.CtlID));
    if (entry == specsById_.end()) return;
    int width = item.rcItem.right - item.rcItem.left;
    int height = item.rcItem.bottom - item.rcItem.top;
    Windows::OffscreenBitmap buffer(item.hDC, width, height);
    if (!buffer.Ready()) return;
    HDC dc = buffer.dc();
    Rect whole{0, 0, width, height};
    auto surface = surfaceByButton_.find(item.hwndItem);
    // A button LayOut has not placed yet falls back to the plain surface colour.
    Gfx::FillRect(dc, whole, surface == surfaceByButton_.end() ? Theme::Surface : surface->second);

    bool hot = hovered_ == item.hwndItem;
    bool pressed = (item.itemState & ODS_SELECTED) != 0;
    // The focus ring is left out when the system asks to hide focus rectangles, as it does until
    // the keyboard is used.
    bool focus = (item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0;
    float thick = static_cast<float>(S(2));
    Colour text = Theme::Ink;
    switch (entry->second.Kind) {
        case ButtonKind::Primary:
            Gfx::RoundRect(dc, whole, S(8), hot || pressed ? Theme::AccentHot : Theme::Accent,
                           focus ? std::optional(Theme::Ink) : std::nullopt, thick);
            text = Theme::TitleText;
            break;
        case ButtonKind::Secondary:
            Gfx::RoundRect(dc, whole, S(8), hot || pressed ? Theme::Highlight : Theme::Surface,
                           focus ? Theme::Accent : Theme::Border, focus ? thick : 1.0f);
            text = Theme::Ink;
            break;
        case ButtonKind::Quiet:
        case ButtonKind::Danger:
            // Quiet and Danger buttons draw no shape at rest, only text; a shape appears when
            // hovered, pressed or focused.
            if (hot || pressed || focus)
                Gfx::RoundRect(dc, whole, S(6), Theme::Highlight, focus ? std::optional(Theme::Accent) : std::nullopt,
                               thick);
            if (entry->second.Kind == ButtonKind::Danger) text = Theme::DangerText;
            else text = hot ? Theme::AccentHot : Theme::Accent;
            break;
    }
    Gfx::Text(dc, entry->second.Text, FontRole::Button, dpi_, text, whole, TextFormat::Centred);
    buffer.CopyTo(item.hDC, item.rcItem.left, item.rcItem.top);
}

}  // namespace Veridane::Ui
