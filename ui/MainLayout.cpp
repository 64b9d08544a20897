#include "ui/MainLayout.h"

#include <algorithm>
#include <type_traits>

namespace Veridane::Ui::MainLayout {

namespace {

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct TextLook {
    FontRole Role;
    Ui::Colour Colour;
};

TextLook LookOf(TextStyle style) {
    switch (style) {
        case TextStyle::Title: return {FontRole::Title, Theme::Ink};
        case TextStyle::Body: return {FontRole::Body, Theme::Ink};
        case TextStyle::Muted: return {FontRole::Body, Theme::MutedText};
        case TextStyle::Small: break;
    }
    return {FontRole::Small, Theme::MutedText};
}

class Builder {
public:
    Builder(std::uint32_t dpi, TextMeasure& measure) : dpi_(dpi), measure_(measure), w_(S(ColumnWidth)) {}

    LayoutResult Run(const View& view) {
        std::int32_t y = Header(view);
        if (view.Banner) y = BannerStrip(*view.Banner, y);
        for (const Card& card : view.Cards) y = CardBox(card, y);
        Footer(view, y);
        return std::move(out_);
    }

private:
    std::int32_t S(std::int32_t units) const { return Gfx::Scale(units, dpi_); }

    std::int32_t Header(const View& view) {
        out_.Mark = {S(20), S(22), S(20) + S(46), S(46) + S(22)};
        std::int32_t x = S(16) + out_.Mark.Right;
        std::int32_t width = w_ - x - S(20);

        std::int32_t titleTop = S(22);
        std::int32_t titleHeight = measure_.Height(view.Title, FontRole::HeroTitle, width);
        Add(view.Title, FontRole::HeroTitle, Theme::TitleText, TextFormat::Wrapped,
            {x, titleTop, x + width, titleTop + titleHeight});

        std::int32_t subtitleTop = titleTop + titleHeight + S(2);
        std::int32_t subtitleHeight = measure_.Height(view.Subtitle, FontRole::HeroSub, width);
        Add(view.Subtitle, FontRole::HeroSub, Theme::SubtitleText, TextFormat::Wrapped,
            {x, subtitleTop, x + width, subtitleTop + subtitleHeight});
        std::int32_t y = subtitleTop + subtitleHeight;

        if (view.Pill) {
            y += S(10);
            out_.Pill = {x, y, x + measure_.Width(view.Pill->Text, FontRole::Pill) + S(22), y + S(24)};
            y = out_.Pill.Bottom;
        }
        std::int32_t bottom = std::max(y, out_.Mark.Bottom) + S(22);
        out_.Header = {0, 0, w_, bottom};
        return bottom + S(16);
    }

    std::int32_t BannerStrip(const Ui::Banner& banner, std::int32_t y) {
        std::int32_t width = w_ - S(32) - S(28);
        std::int32_t height = measure_.Height(banner.Text, FontRole::Body, width);
        out_.Banner = {S(16), y, w_ - S(16), y + height + S(20)};
        std::int32_t left = S(16) + S(14);
        std::int32_t top = y + S(10);
        Add(banner.Text, FontRole::Body, Theme::ToneColors(banner.Tone).second, TextFormat::Wrapped,
            {left, top, left + width, top + height});
        return out_.Banner.Bottom + S(12);
    }

    std::int32_t CardBox(const Card& card, std::int32_t y) {
        std::int32_t innerLeft = S(16) + S(18);
        std::int32_t innerWidth = w_ - S(32) - S(36);
        std::int32_t cy = y + S(16);
        if (card.Label) {
            std::string label = UpperAscii(*card.Label);
            std::int32_t height = measure_.Height(label, FontRole::Label, innerWidth);
            Add(std::move(label), FontRole::Label, card.Alert ? Theme::Alert : Theme::MutedText, TextFormat::OneLine,
                {innerLeft, cy, innerLeft + innerWidth, cy + height});
            cy += height + S(8);
        }
        std::int32_t gap = 0;
        for (const Line& line : card.Lines) {
            cy += gap;
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, TextLine>) {
                        TextLook look = LookOf(item.Style);
                        std::int32_t height = measure_.Height(item.Text, look.Role, innerWidth);
                        Add(item.Text, look.Role, look.Colour, TextFormat::Wrapped,
                            {innerLeft, cy, innerLeft + innerWidth, cy + height});
                        cy += height;
                        gap = S(8);
                    } else if constexpr (std::is_same_v<T, CodeLine>) {
                        std::int32_t height = measure_.Height(item.Code, FontRole::Code, innerWidth);
                        Add(item.Code, FontRole::Code, Theme::Ink, TextFormat::OneLine,
                            {innerLeft, cy, innerLeft + innerWidth, cy + height});
                        cy += height;
                        gap = S(6);
                    } else if constexpr (std::is_same_v<T, ButtonsLine>) {
                        cy = PlaceButtons(item.Buttons.Items(), innerLeft, innerWidth, cy + S(4), Theme::Surface, dpi_,
                                          measure_, out_.Buttons);
                        gap = S(10);
                    } else {
                        cy = CodeEntry(innerLeft, cy);
                        gap = S(10);
                    }
                },
                line);
        }
        std::int32_t bottom = cy + S(18);
        // Cards go first so that they are painted below the code box drawn inside them.
        out_.Boxes.insert(out_.Boxes.begin(), Box{Theme::Surface, S(10), {S(16), y, w_ - S(16), bottom},
                                                  card.Alert ? Theme::Alert : Theme::Border});
        return bottom + S(12);
    }

    std::int32_t CodeEntry(std::int32_t innerLeft, std::int32_t cy) {
        std::int32_t top = cy + S(4);
        Rect box{innerLeft, top, innerLeft + S(176), top + S(38)};
        out_.Boxes.push_back({Theme::Surface, S(8), box, Theme::Border});
        std::int32_t editLeft = innerLeft + S(8);
        std::int32_t editTop = top + (box.Height() - S(24)) / 2;
        out_.CodeBox = Rect{editLeft, editTop, editLeft + box.Width() - S(16), editTop + S(24)};

        ButtonSpec use{"use-code", "Use code", ButtonKind::Secondary};
        std::int32_t left = box.Right + S(10);
        std::int32_t buttonTop = top + (box.Height() - S(34)) / 2;
        std::int32_t width = measure_.Width(use.Text, FontRole::Button) + S(36);
        out_.Buttons.push_back({std::move(use), {left, buttonTop, left + width, buttonTop + S(34)}, Theme::Surface});
        return box.Bottom;
    }

    void Footer(const View& view, std::int32_t y) {
        if (view.FooterAction) PlaceButtons({*view.FooterAction}, S(10), w_ / 2, y, Theme::Window, dpi_, measure_, out_.Buttons);
        Add(view.FooterText, FontRole::Small, Theme::MutedText, TextFormat::Footer, {w_ / 2, y, w_ - S(20), y + S(34)});
        out_.ContentHeight = y + S(34) + S(14);
    }

    void Add(std::string text, FontRole role, Colour colour, std::uint32_t format, Rect bounds) {
        out_.Texts.push_back({std::move(text), role, colour, format, bounds});
    }

    std::uint32_t dpi_;
    TextMeasure& measure_;
    std::int32_t w_;
    LayoutResult out_;
};

}  // namespace

LayoutResult Layout(const View& view, std::uint32_t dpi, TextMeasure& measure) { return Builder(dpi, measure).Run(view); }

std::int32_t PlaceButtons(const std::vector<ButtonSpec>& buttons, std::int32_t left, std::int32_t width,
                          std::int32_t top, Colour surface, std::uint32_t dpi, TextMeasure& measure,
                          std::vector<ButtonPlacement>& placed) {
    auto S = [dpi](std::int32_t units) { return Gfx::Scale(units, dpi); };
    std::int32_t h = S(34);
    std::int32_t x = left;
    for (const ButtonSpec& button : buttons) {
        bool wide = button.Kind == ButtonKind::Primary || button.Kind == ButtonKind::Secondary;
        std::int32_t margin = wide ? S(18) : S(8);
        std::int32_t w = measure.Width(button.Text, FontRole::Button) + 2 * margin;
        if (x > left && x + w > left + width) {
            x = left;
            top += h + S(8);
        }
        placed.push_back({button, {x, top, x + w, top + h}, surface});
        x += w + S(8);
    }
    return top + h;
}

}  // namespace Veridane::Ui::MainLayout
