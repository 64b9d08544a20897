/*
 * Records each tool run, in call order, in a mutex-guarded list instead of starting anything.
 * Every run is answered with the message last given to Fail, or with none. Reset empties the list
 * and clears that message, and Runs returns a copy taken under the lock.
 */
#include "os/SystemTools.h"

#include <mutex>

#include "os/simulated/SimulatedSystemTools.h"

namespace Veridane::Os {

namespace {

std::mutex lock;
std::vector<Simulated::SimulatedSystemTools::ToolRun> runs;
std::optional<std::string> failure;

}  // namespace

std::optional<std::string> SystemTools::Run(std::string_view exe, std::string_view arguments,
                                            std::chrono::milliseconds) {
    std::lock_guard guard(lock);
    runs.push_back({std::string(exe), std::string(arguments)});
    return failure;
}

namespace Simulated::SimulatedSystemTools {

void Reset() {
    std::lock_guard guard(lock);
    runs.clear();
    failure.reset();
}

std::vector<ToolRun> Runs() {
    std::lock_guard guard(lock);
    return runs;
}

void Fail(std::optional<std::string> message) {
    std::lock_guard guard(lock);
    failure = std::move(message);
}

}  // namespace Simulated::SimulatedSystemTools

}  // namespace Veridane::Os
