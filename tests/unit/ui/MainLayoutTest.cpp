/*
 * Lays out the main window through MainLayout with a text measure of fixed sizes, then checks the
 * exact rectangles of the header, pill, banner, cards, buttons, code box and footer at 96 and 144
 * DPI. Layout takes a View, a DPI and the measure, and returns rectangles, text entries and boxes.
 * PlaceButtons fills one row after another and returns the bottom of the last row. Rects read
 * left, top, right, bottom.
 */
#include "ui/MainLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Veridane::Ui {
namespace {

// Every character is 7 pixels wide and every line 20 pixels high, in any font and at any DPI,
// so the expected positions below follow from the layout's own arithmetic alone.
class FixedMeasure : public TextMeasure {
public:
    // Line count is the text's width divided by the column width, rounded up, and never below one.
    // For example, 60 characters are 420 pixels, which in a 338-wide column is 2 lines, or 40
    // pixels.
    std::int32_t Height(std::string_view text, FontRole, std::int32_t width) override {
        std::int32_t lines = std::max<std::int32_t>(1, (Width(text, FontRole::Body) + width - 1) / width);
        return 20 * lines;
    }
    std::int32_t Width(std::string_view text, FontRole) override { return 7 * static_cast<std::int32_t>(text.size()); }
};

// A screen with the given title and pill, a fixed subtitle and footer text, and nothing else set.
View Screen(std::string title, std::optional<Pill> pill = std::nullopt) {
    View view;
    view.Title = std::move(title);
    view.Subtitle = "Study PC";
    view.Pill = std::move(pill);
    view.FooterText = "Version 1.0.1";
    return view;
}

const TextEntry* FindText(const LayoutResult& layout, const std::string& text) {
    for (const TextEntry& entry : layout.Texts)
        if (entry.Text == text) return &entry;
    return nullptr;
}

TEST(MainLayout, HeaderGrowsWithTheTitleButNeverBelowTheMark) {
    FixedMeasure measure;
    // The text column starts right of the mark: 16 + 66 = 82, and is 440 - 82 - 20 = 338 wide.
    LayoutResult shortTitle = MainLayout::Layout(Screen("Monitoring is on"), 96, measure);
    // The mark is 46 square at 20, 22. The title line is level with its top, and the subtitle sits
    // 2 below the title.
    EXPECT_EQ(shortTitle.Mark, (Rect{20, 22, 66, 68}));
    EXPECT_EQ(FindText(shortTitle, "Monitoring is on")->Bounds, (Rect{82, 22, 420, 42}));
    EXPECT_EQ(FindText(shortTitle, "Study PC")->Bounds, (Rect{82, 44, 420, 64}));
    EXPECT_EQ(shortTitle.Header, (Rect{0, 0, 440, 68 + 22})) << "a short header is as tall as the mark and margins";
    EXPECT_TRUE(shortTitle.Pill.Empty());

    std::string longTitle(60, 'x');  // 420 pixels: two lines in the column
    LayoutResult tall = MainLayout::Layout(Screen(longTitle, Pill{"Waiting", Tone::Warn}), 96, measure);
    const TextEntry* title = FindText(tall, longTitle);
    EXPECT_EQ(title->Bounds, (Rect{82, 22, 420, 62}));
    EXPECT_EQ(title->Role, FontRole::HeroTitle);
    EXPECT_EQ(title->Colour, Theme::TitleText);
    EXPECT_EQ(title->Format, TextFormat::Wrapped);
    EXPECT_EQ(FindText(tall, "Study PC")->Bounds, (Rect{82, 64, 420, 84}));
    // The pill sits 10 below the subtitle and is 24 high. Its width is the 7 letters of its text,
    // 49 pixels, plus 22 padding.
    EXPECT_EQ(tall.Pill, (Rect{82, 94, 82 + 49 + 22, 118}));
    // The bottom is the pill's bottom, 118, plus the 22 margin.
    EXPECT_EQ(tall.Header.Bottom, 140);
}

TEST(MainLayout, EveryLengthIsScaledOnItsOwnAt144Dpi) {
    FixedMeasure measure;
    LayoutResult layout = MainLayout::Layout(Screen("On", Pill{"Off", Tone::Danger}), 144, measure);
    // Each 96-DPI length is scaled by 1.5 and rounded on its own: 20 → 30, 22 → 33, 46 → 69. The
    // measure's text heights are not scaled.
    EXPECT_EQ(layout.Mark, (Rect{30, 33, 30 + 69, 69 + 33}));
    // Column: 24 + 99 = 123, 660 - 123 - 30 = 507 wide.
    EXPECT_EQ(FindText(layout, "On")->Bounds, (Rect{123, 33, 630, 53}));
    EXPECT_EQ(FindText(layout, "Study PC")->Bounds, (Rect{123, 56, 630, 76}));
    // The pill starts at 76 + 15 and is 36 high. Its width is 21 text pixels plus 33 padding.
    EXPECT_EQ(layout.Pill, (Rect{123, 91, 123 + 21 + 33, 127}));
    // The bottom is the pill's 127 plus the 33 margin.
    EXPECT_EQ(layout.Header, (Rect{0, 0, 660, 160}));
    // Footer at header bottom + 24; its text fills the right half but the 30-pixel margin.
    EXPECT_EQ(FindText(layout, "Version 1.0.1")->Bounds, (Rect{330, 184, 630, 235}));
    // The footer row of 34 scales to 51, and the bottom margin of 14 scales to 21.
    EXPECT_EQ(layout.ContentHeight, 184 + 51 + 21);
}

TEST(MainLayout, ButtonRowsWrapButTheFirstOfARowNeverDoes) {
    FixedMeasure measure;
    auto button = [](std::string text, ButtonKind kind) { return ButtonSpec{text, text, kind}; };
    std::vector<ButtonPlacement> placed;
    // Widths with margins: Primary/Secondary 7n + 36, Quiet/Danger 7n + 16.
    std::int32_t bottom = MainLayout::PlaceButtons(
        {button(std::string(20, 'a'), ButtonKind::Primary),    // 176
         button(std::string(20, 'b'), ButtonKind::Secondary),  // 176: 34 + 184 + 176 = 394 > 406? no
         button(std::string(4, 'c'), ButtonKind::Quiet),       // 44: would end at 446 > 406, wraps
         button(std::string(80, 'd'), ButtonKind::Danger)},    // 576: wider than the row, wraps
        34, 372, 100, Theme::Surface, 96, measure, placed);
    ASSERT_EQ(placed.size(), 4u);
    // Rows are 34 high, with a gap of 8 across and down: the second button starts at 210 + 8, and
    // the next row at 134 + 8.
    EXPECT_EQ(placed[0].Bounds, (Rect{34, 100, 210, 134}));
    EXPECT_EQ(placed[1].Bounds, (Rect{218, 100, 394, 134}));
    EXPECT_EQ(placed[2].Bounds, (Rect{34, 142, 78, 176}));
    // The 576-wide danger button cannot follow the quiet one, so it starts a row of its own and
    // runs past the right edge at 406.
    EXPECT_EQ(placed[3].Bounds, (Rect{34, 184, 610, 218}));
    EXPECT_EQ(bottom, 218);

    placed.clear();
    // A lone button too wide for its row is not moved to a new row, so there is one row and its
    // bottom is 100 + 34.
    EXPECT_EQ(MainLayout::PlaceButtons({button(std::string(80, 'd'), ButtonKind::Quiet)}, 34, 372, 100,
                                       Theme::Surface, 96, measure, placed),
              134);
    EXPECT_EQ(placed[0].Bounds.Left, 34) << "alone on its row, a too wide button stays on it";
}

TEST(MainLayout, CardsStackTheirLinesWithTheGapsOfEachKind) {
    FixedMeasure measure;
    View view = Screen("Set up this PC");
    view.Banner = Banner{"Saved.", Tone::Ok};
    view.Cards = {
        Card{"This network",
             {TextLine{"Home", TextStyle::Title}, TextLine{"Muted", TextStyle::Muted},
              ButtonsLine{{ButtonSpec{"check", "Check now", ButtonKind::Quiet}}}, CodeLine{"ABCD-EFGH"}},
             true},
        Card{std::nullopt, {CodeEntryLine{}, TextLine{"Small", TextStyle::Small}}, false},
    };
    view.FooterAction = ButtonSpec{"turn-off", "Turn off monitoring…", ButtonKind::Danger};
    LayoutResult layout = MainLayout::Layout(view, 96, measure);

    // Header ends at 90; the banner's text is 440 - 32 - 28 = 380 wide.
    EXPECT_EQ(layout.Banner, (Rect{16, 106, 424, 146}));
    const TextEntry* banner = FindText(layout, "Saved.");
    // The banner starts 16 below the header. Its text is inset 14 across and 10 down, and the
    // banner ends 10 under the text.
    EXPECT_EQ(banner->Bounds, (Rect{30, 116, 410, 136}));
    EXPECT_EQ(banner->Colour, Theme::ToneColors(Tone::Ok).second);

    // First card from 158: label at 174, lines from 202 (inner left 34, inner width 372).
    const TextEntry* label = FindText(layout, "THIS NETWORK");
    ASSERT_NE(label, nullptr) << "labels are upper-cased";
    EXPECT_EQ(label->Bounds, (Rect{34, 174, 406, 194}));
    EXPECT_EQ(label->Colour, Theme::Alert);
    EXPECT_EQ(label->Format, TextFormat::OneLine);
    const TextEntry* home = FindText(layout, "Home");
    EXPECT_EQ(home->Bounds, (Rect{34, 202, 406, 222}));
    EXPECT_EQ(home->Role, FontRole::Title);
    EXPECT_EQ(home->Colour, Theme::Ink);
    const TextEntry* muted = FindText(layout, "Muted");
    // Text lines follow each other with a gap of 8: 222 + 8.
    EXPECT_EQ(muted->Bounds, (Rect{34, 230, 406, 250}));
    EXPECT_EQ(muted->Role, FontRole::Body);
    EXPECT_EQ(muted->Colour, Theme::MutedText);
    ASSERT_GE(layout.Buttons.size(), 1u);
    EXPECT_EQ(layout.Buttons[0].Spec.Id, "check");
    // A button row starts 12 below a text line and is 34 high. A quiet button is 9 letters × 7 +
    // 16 wide.
    EXPECT_EQ(layout.Buttons[0].Bounds, (Rect{34, 262, 34 + 63 + 16, 296}));
    const TextEntry* code = FindText(layout, "ABCD-EFGH");
    // A code line starts 10 below a button row.
    EXPECT_EQ(code->Bounds, (Rect{34, 306, 406, 326}));
    EXPECT_EQ(code->Role, FontRole::Code);
    EXPECT_EQ(code->Format, TextFormat::OneLine);

    // Second card from 326 + 18 + 12 = 356; no label, so its code box starts at 356 + 16 + 4.
    EXPECT_EQ(layout.CodeBox, (Rect{42, 383, 42 + 160, 407}));
    ASSERT_GE(layout.Buttons.size(), 2u);
    EXPECT_EQ(layout.Buttons[1].Spec, (ButtonSpec{"use-code", "Use code", ButtonKind::Secondary}));
    // The Use code button sits 10 right of the 176-wide code box and 2 below its top. Secondary
    // adds 36 to its 56 text pixels.
    EXPECT_EQ(layout.Buttons[1].Bounds, (Rect{220, 378, 220 + 56 + 36, 412}));
    EXPECT_EQ(layout.Buttons[1].Surface, Theme::Surface);
    const TextEntry* small = FindText(layout, "Small");
    // The line after the entry row starts 10 below the box's bottom, 414.
    EXPECT_EQ(small->Bounds, (Rect{34, 424, 406, 444}));
    EXPECT_EQ(small->Role, FontRole::Small);

    // Boxes: the cards first, the later card in front of the earlier, then the code box.
    ASSERT_EQ(layout.Boxes.size(), 3u);
    // Each card ends 18 below its last line, and the next card starts 12 later. The alert card is
    // bordered in the alert colour, and both cards have radius 10.
    EXPECT_EQ(layout.Boxes[0], (Box{Theme::Surface, 10, {16, 356, 424, 462}, Theme::Border}));
    EXPECT_EQ(layout.Boxes[1], (Box{Theme::Surface, 10, {16, 158, 424, 344}, Theme::Alert}));
    // The code box frame has radius 8. CodeBox is its edit area, inset 8 across and 7 down inside
    // it.
    EXPECT_EQ(layout.Boxes[2], (Box{Theme::Surface, 8, {34, 376, 210, 414}, Theme::Border}));

    // Footer at 474: its button on the window's colour in the left half, its text on the right.
    ASSERT_EQ(layout.Buttons.size(), 3u);
    EXPECT_EQ(layout.Buttons[2].Spec.Id, "turn-off");
    EXPECT_EQ(layout.Buttons[2].Surface, Theme::Window);
    // The footer starts 12 below the last card's bottom, 462.
    EXPECT_EQ(layout.Buttons[2].Bounds.Top, 474);
    EXPECT_EQ(layout.Buttons[2].Bounds.Left, 10);
    const TextEntry* footer = FindText(layout, "Version 1.0.1");
    EXPECT_EQ(footer->Bounds, (Rect{220, 474, 420, 508}));
    EXPECT_EQ(footer->Format, TextFormat::Footer);
    // Content ends 14 below the 34-high footer row.
    EXPECT_EQ(layout.ContentHeight, 474 + 34 + 14);
}

}  // namespace
}  // namespace Veridane::Ui
