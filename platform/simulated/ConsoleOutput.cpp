/*
 * Writes text unchanged to standard output and flushes it so it appears at once.
 */
#include "platform/ConsoleOutput.h"

#include <cstdio>

namespace Veridane::Platform::ConsoleOutput {

void WriteToParent(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace Veridane::Platform::ConsoleOutput
