#pragma once
// Control of the simulated system tools, for tests: every run is recorded.
#include <optional>
#include <string>
#include <vector>

namespace Veridane::Os::Simulated::SimulatedSystemTools {

struct ToolRun {
    std::string Exe;
    std::string Arguments;
};

void Reset();
[[nodiscard]] std::vector<ToolRun> Runs();
// Later runs fail with this message (none: they succeed).
void Fail(std::optional<std::string> message);

}  // namespace Veridane::Os::Simulated::SimulatedSystemTools
