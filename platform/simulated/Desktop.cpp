/*
 * Answers the desktop queries from one in-memory model under a single mutex, and lets the
 * SimulatedDesktop setters fill that model. The foreground window, window process ids, child
 * windows by class name, ticks and four pad slots are read back as set. Reset puts every field
 * back to its default.
 */
#include <array>
#include <map>
#include <mutex>

#include "platform/DesktopSystem.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace Veridane::Platform {

namespace {

// Lookups that find nothing return 0, the same value as the default foreground window.
struct Model {
    DesktopSystem::Window Foreground = 0;
    std::map<DesktopSystem::Window, std::uint32_t> Processes;
    std::map<std::pair<DesktopSystem::Window, std::string>, DesktopSystem::Window> Children;
    std::optional<std::uint32_t> LastInput;
    std::uint64_t Tick = 0;
    std::array<std::optional<Foreground::Pad>, 4> Pads;
    bool LibraryMissing = false;
    // Counts every ReadPad call, including those that return no pad.
    int PadReads = 0;
};

std::mutex lock;
Model model;

}  // namespace

namespace DesktopSystem {

Window ForegroundWindow() {
    std::lock_guard guard(lock);
    return model.Foreground;
}

std::uint32_t WindowProcessId(Window window) {
    std::lock_guard guard(lock);
    auto found = model.Processes.find(window);
    return found == model.Processes.end() ? 0 : found->second;
}

Window FindChildWindow(Window parent, const std::string& className) {
    std::lock_guard guard(lock);
    auto found = model.Children.find({parent, className});
    return found == model.Children.end() ? 0 : found->second;
}

std::optional<std::uint32_t> LastInputTick() {
    std::lock_guard guard(lock);
    return model.LastInput;
}

std::uint64_t TickCount() {
    std::lock_guard guard(lock);
    return model.Tick;
}

PadReading ReadPad(std::uint32_t index) {
    std::lock_guard guard(lock);
    ++model.PadReads;
    // The missing library is checked before the index, so while it is set every index gets the
    // flag and no pad.
    if (model.LibraryMissing) return {true, std::nullopt};
    // An index past the four slots gets a value-initialized reading rather than an error.
    if (index >= model.Pads.size()) return {};
    return {false, model.Pads[index]};
}

}  // namespace DesktopSystem

namespace Simulated::SimulatedDesktop {

void Reset() {
    std::lock_guard guard(lock);
    model = Model{};
}

void SetForeground(DesktopSystem::Window window) {
    std::lock_guard guard(lock);
    model.Foreground = window;
}

void SetWindowProcess(DesktopSystem::Window window, std::uint32_t processId) {
    std::lock_guard guard(lock);
    model.Processes[window] = processId;
}

void SetChild(DesktopSystem::Window parent, const std::string& className, DesktopSystem::Window child) {
    std::lock_guard guard(lock);
    model.Children[{parent, className}] = child;
}

void SetLastInput(std::optional<std::uint32_t> tick) {
    std::lock_guard guard(lock);
    model.LastInput = tick;
}

void SetTickCount(std::uint64_t tick) {
    std::lock_guard guard(lock);
    model.Tick = tick;
}

void SetPad(std::uint32_t index, std::optional<Foreground::Pad> pad) {
    std::lock_guard guard(lock);
    // at() throws std::out_of_range for an index of 4 or more, unlike ReadPad, which answers such
    // an index.
    model.Pads.at(index) = pad;
}

void SetControllerLibraryMissing(bool missing) {
    std::lock_guard guard(lock);
    model.LibraryMissing = missing;
}

int PadReads() {
    std::lock_guard guard(lock);
    return model.PadReads;
}

}  // namespace Simulated::SimulatedDesktop

}  // namespace Veridane::Platform
