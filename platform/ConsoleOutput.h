#pragma once
// Text for the person at the terminal that started a windowed program.
#include <string_view>

namespace Veridane::Platform::ConsoleOutput {

// Attaches to the parent's console when there is one and writes the UTF-8 text, unchanged, to
// standard output (a redirected output gets the bytes as they are), then flushes it.
void WriteToParent(std::string_view text);

}  // namespace Veridane::Platform::ConsoleOutput
