/*
 * Runs the first tray's start-up steps in order, each wrapped so that a throw from one step is
 * swallowed and the next step still runs.
 */
#include "ui/UiApp.h"

#include <string_view>

#include "core/Log.h"

namespace Veridane::Ui::UiApp {

namespace {

void Attempt(const std::function<void()>& step, std::string_view failed) {
    try {
        step();
    } catch (...) {
        if (!failed.empty()) Core::Log::Caught(failed);
    }
}

}  // namespace

int RunSteps(const Steps& steps) {
    Attempt(steps.StartDrawing, "Starting the drawing failed");
    Attempt(steps.StartWatcher, "Starting the app watcher failed");
    Attempt(steps.RunWindow, "The tray window failed");
    // The empty message skips the log, so a failed last report leaves no trace; an unset step
    // throws when called and is swallowed the same way.
    Attempt(steps.StopWatcher, {});
    return 0;
}

}  // namespace Veridane::Ui::UiApp
