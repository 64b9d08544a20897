// A program without the embedded brand fonts and icons: every font role takes its system face
// with one warning in the log, and the window still lays out and paints its screen, with no
// picture for its icons.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "tests/unit/platform-net/LogCapture.h"
#include "ui/AppWatcher.h"
#include "ui/windows/Gfx.h"
#include "ui/windows/Icons.h"
#include "ui/windows/MainWindow.h"

namespace Veridane::Ui {
namespace {

class BrandFallback : public testing::Test {
protected:
    static void SetUpTestSuite() {
        log = new Testing::LogCapture;
        Gfx::Init();
    }
    static void TearDownTestSuite() {
        delete log;
        log = nullptr;
    }
    static inline Testing::LogCapture* log = nullptr;
};

TEST_F(BrandFallback, EveryRoleTakesItsSystemFaceAfterOneWarning) {
    EXPECT_FALSE(Gfx::Brand());
    auto lines = log->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn  Brand fonts did not load; using Segoe UI."), 1)
        << testing::PrintToString(lines);
    for (auto [role, face] : std::initializer_list<std::pair<FontRole, const wchar_t*>>{
             {FontRole::HeroTitle, L"Segoe UI Semibold"}, {FontRole::HeroSub, L"Segoe UI"},
             {FontRole::Pill, L"Segoe UI Semibold"}, {FontRole::Label, L"Segoe UI Semibold"},
             {FontRole::Title, L"Segoe UI Semibold"}, {FontRole::Body, L"Segoe UI"}, {FontRole::Small, L"Segoe UI"},
             {FontRole::Button, L"Segoe UI Semibold"}, {FontRole::Code, L"Consolas"}, {FontRole::Input, L"Consolas"}}) {
        LOGFONTW font{};
        ASSERT_TRUE(GetObjectW(Gfx::Font(role, 144), sizeof font, &font)) << static_cast<int>(role);
        EXPECT_STREQ(font.lfFaceName, face) << static_cast<int>(role);
    }
}

TEST_F(BrandFallback, TheWindowStillDrawsItsScreenWithoutPicturesForItsIcons) {
    EXPECT_EQ(Icons::Load(L"tray-on.ico", 16), nullptr);
    AppWatcher watcher(true);
    MainWindow window(false, watcher);
    window.Create(true);
    ASSERT_NE(window.Handle(), nullptr);
    View view = WindowModel::Placeholder();
    view.Cards = {Card{"Check", {TextLine{"Lookups from this PC reach Veridane.", TextStyle::Body},
                                 ButtonsLine{{ButtonSpec{"check", "Check now", ButtonKind::Secondary}}}},
                       false}};
    window.Relayout(view);
    RedrawWindow(window.Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The texts were measured in a real font: every one has a height, and the button a width.
    for (const TextEntry& text : window.Layout().Texts) EXPECT_GT(text.Bounds.Height(), 0) << text.Text;
    ASSERT_EQ(window.Layout().Buttons.size(), 1u);
    EXPECT_GT(window.Layout().Buttons[0].Bounds.Width(), 2 * Gfx::Scale(18, window.Dpi()));
    EXPECT_EQ(window.TrayData(0).hIcon, nullptr);
    EXPECT_TRUE(IsWindowVisible(window.Handle()));
}

}  // namespace
}  // namespace Veridane::Ui
