// The foreground program with its cache, idle time and controllers over the simulated desktop
// and process table; the code signature checks of the simulated platform.
#include <gtest/gtest.h>

#include "platform/Authenticode.h"
#include "platform/Foreground.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedTrust.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace Veridane::Platform;
namespace Desktop = Simulated::SimulatedDesktop;
namespace Processes = Simulated::SimulatedProcesses;

void AddProcess(std::uint32_t id, const std::string& path) {
    // Takes the text after the last backslash and up to its first dot, so "C:\\Program
    // Files\\Browser\\Browser.EXE" is recorded as "Browser". With no backslash, npos + 1 wraps to
    // 0 and the whole path is used; with no dot, the whole file name is kept.
    std::string name = path.substr(path.find_last_of('\\') + 1);
    Processes::Add({id, name.substr(0, name.find('.')), path});
}

class SimulatedForegroundTest : public testing::Test {
protected:
    // Both simulated tables are namespace-level state that outlives a test, so they are cleared
    // before each test. Otherwise windows, pads or processes set by an earlier test would still be
    // there.
    void SetUp() override {
        Desktop::Reset();
        Processes::Reset();
        AddProcess(100, "C:\\Program Files\\Browser\\Browser.EXE");
        AddProcess(200, "C:\\Windows\\System32\\ApplicationFrameHost.exe");
        AddProcess(300, "C:\\Program Files\\WindowsApps\\Calculator\\CalculatorApp.exe");
        // Each window handle is owned by the process with the same leading digit. 0x20 belongs to
        // the frame host, which the store-app tests build child windows under.
        Desktop::SetWindowProcess(0x10, 100);
        Desktop::SetWindowProcess(0x20, 200);
        Desktop::SetWindowProcess(0x30, 300);
    }

    // A process changes its image behind the same id, which only a fresh lookup would see.
    void Relabel(std::uint32_t id, const std::string& path) {
        // The id keeps its number but gets a new path, so a later name shows whether the Watch
        // asked the process table again.
        Processes::Remove(id);
        AddProcess(id, path);
    }

    // A fresh fixture, and so a fresh Watch, is made for each test, so its name cache and
    // controller state start empty.
    Foreground::Watch watch_;
};

TEST_F(SimulatedForegroundTest, NamesTheForegroundProgramInLowerCase) {
    Desktop::SetForeground(0x10);
    EXPECT_EQ(watch_.ProgramName(), "browser.exe");
}

TEST_F(SimulatedForegroundTest, NoWindowOrNoProcessGivesNone) {
    EXPECT_EQ(watch_.ProgramName(), std::nullopt);
    // 0x40 has no owning process yet; then it is owned by 999, which the process table lacks.
    Desktop::SetForeground(0x40);
    EXPECT_EQ(watch_.ProgramName(), std::nullopt);
    Desktop::SetWindowProcess(0x40, 999);
    EXPECT_EQ(watch_.ProgramName(), std::nullopt);
}

TEST_F(SimulatedForegroundTest, TheSameWindowOfTheSameProcessIsLookedUpOnce) {
    Desktop::SetForeground(0x10);
    ASSERT_EQ(watch_.ProgramName(), "browser.exe");
    Relabel(100, "C:\\Tools\\Editor.exe");
    // The name is unchanged after the relabel, so the lookup was skipped for the same window and
    // process.
    EXPECT_EQ(watch_.ProgramName(), "browser.exe");

    // Another window of that process, or the same handle owned by another process, is new.
    Desktop::SetWindowProcess(0x11, 100);
    Desktop::SetForeground(0x11);
    EXPECT_EQ(watch_.ProgramName(), "editor.exe");
    // Only the owner of the foreground handle changes, yet the name follows it, so the cache
    // depends on the process id as well as the window.
    Desktop::SetWindowProcess(0x11, 300);
    EXPECT_EQ(watch_.ProgramName(), "calculatorapp.exe");
}

TEST_F(SimulatedForegroundTest, AStoreAppIsNamedByItsOwnProcessEveryTime) {
    Desktop::SetForeground(0x20);
    EXPECT_EQ(watch_.ProgramName(), "applicationframehost.exe");
    Desktop::SetChild(0x20, "Windows.UI.Core.CoreWindow", 0x30);
    EXPECT_EQ(watch_.ProgramName(), "calculatorapp.exe");
    Relabel(300, "C:\\Program Files\\WindowsApps\\Photos\\Photos.exe");
    // The child's process is looked up again after the relabel rather than served from the cache.
    EXPECT_EQ(watch_.ProgramName(), "photos.exe");
    // A child window of the frame host's own process is not an app.
    Desktop::SetChild(0x20, "Windows.UI.Core.CoreWindow", 0x21);
    Desktop::SetWindowProcess(0x21, 200);
    EXPECT_EQ(watch_.ProgramName(), "applicationframehost.exe");
}

TEST_F(SimulatedForegroundTest, AStoreAppFrameLeavesTheCacheAlone) {
    Desktop::SetForeground(0x10);
    ASSERT_EQ(watch_.ProgramName(), "browser.exe");
    Desktop::SetForeground(0x20);
    ASSERT_EQ(watch_.ProgramName(), "applicationframehost.exe");
    Relabel(100, "C:\\Tools\\Editor.exe");
    Desktop::SetForeground(0x10);
    // Looking at the frame window in between did not replace the cached browser entry, so the
    // relabel stays unseen.
    EXPECT_EQ(watch_.ProgramName(), "browser.exe");
}

TEST_F(SimulatedForegroundTest, IdleTimeIsMeasuredFromTheLastInputAcrossTheWrap) {
    EXPECT_EQ(Foreground::SinceKeyboardOrMouse(), Foreground::IdleReading{});
    Desktop::SetLastInput(0xFFFF'F000);
    Desktop::SetTickCount(0x2'0000'1000);
    // Only the low 32 bits of the tick count are compared: 0x0000'1000 - 0xFFFF'F000 wraps modulo
    // 2^32 to 0x2000, which is 8192 ms. A plain 64-bit subtraction would give 0x1'0000'2000
    // instead.
    EXPECT_EQ(Foreground::SinceKeyboardOrMouse(), (Foreground::IdleReading{true, std::chrono::milliseconds(0x2000)}));
}

TEST_F(SimulatedForegroundTest, ControllersAreReadFromEveryConnectedPad) {
    EXPECT_EQ(watch_.ControllerState(), Foreground::ControllerReading{});
    // With nothing connected, each of four pad slots is still read once per call.
    EXPECT_EQ(Desktop::PadReads(), 4);

    Foreground::Pad pad{0, 0, 0, 100, 100, 0, 0};
    Desktop::SetPad(2, pad);
    auto resting = watch_.ControllerState();
    EXPECT_TRUE(resting.Connected);
    // The hash folds each connected pad onto a running value that starts at 0. Here only slot 2 is
    // connected.
    EXPECT_EQ(resting.Hash, Foreground::CombinePad(0, 2, pad));
    EXPECT_EQ(watch_.ControllerState(), resting);

    pad.Buttons = 0x0010;
    Desktop::SetPad(2, pad);
    EXPECT_NE(watch_.ControllerState().Hash, resting.Hash);
    Desktop::SetPad(0, Foreground::Pad{});
    // Slot 0 is folded first, and slot 2 is folded onto its result, so the order of slots matters.
    EXPECT_EQ(watch_.ControllerState().Hash, Foreground::CombinePad(Foreground::CombinePad(0, 0, {}), 2, pad));
}

TEST_F(SimulatedForegroundTest, AMissingControllerLibrarySwitchesReadingOffForGood) {
    Desktop::SetPad(0, Foreground::Pad{});
    Desktop::SetControllerLibraryMissing(true);
    EXPECT_EQ(watch_.ControllerState(), Foreground::ControllerReading{});
    const int reads = Desktop::PadReads();
    // With the library missing, one read is attempted and then reading stops.
    EXPECT_EQ(reads, 1);
    Desktop::SetControllerLibraryMissing(false);
    EXPECT_EQ(watch_.ControllerState(), Foreground::ControllerReading{});
    // Restoring the library does not make this Watch read pads again.
    EXPECT_EQ(Desktop::PadReads(), reads);

    Foreground::Watch other;
    // The stopped reading belongs to the first Watch alone; a new Watch reads the pads again.
    EXPECT_TRUE(other.ControllerState().Connected);
}

TEST(SimulatedTrust, FilesCheckAsProgrammedElseUnsignedOrUnreadable) {
    using Veridane::Core::CodeSignature;
    Veridane::Testing::TempDir dir;
    const std::string present = dir / "present.msi";
    Veridane::Testing::WriteFile(present, "package");
    // Clears any signature programmed by earlier tests, after the file has already been written.
    Simulated::SimulatedTrust::Reset();
    EXPECT_EQ(Authenticode::Check(present), (CodeSignature{false, false, std::nullopt, Authenticode::NoSignature}));
    EXPECT_EQ(Authenticode::Check(dir / "absent.msi"),
              (CodeSignature{true, false, std::nullopt, Simulated::SimulatedTrust::FileError}));
    const CodeSignature signedByUs{true, true, "CN=Veridane Inc., O=Veridane Inc., C=US", 0};
    Simulated::SimulatedTrust::SetSignature(present, signedByUs);
    // A programmed signature is returned exactly as it was set for that path.
    EXPECT_EQ(Authenticode::Check(present), signedByUs);
}

}  // namespace
