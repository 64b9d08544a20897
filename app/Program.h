#pragma once
#include <string>
#include <vector>

namespace Veridane::App {

class Program {
public:
    // The process's entry routine; its result is the exit code.
    static int Main(const std::vector<std::string>& arguments);
    // The agent in a console until Ctrl+C or the end of the process; the process ends with 0 once
    // the agent has stopped.
    static int RunForeground(bool dryRun);
};

}  // namespace Veridane::App
