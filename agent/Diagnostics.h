#pragma once
// "--diagnose": a plain-text report of what the agent changed or relies on, for a support
// request. It only reads: no setting is changed, no file written, no log opened.
#include <string>

namespace Veridane::Agent::Diagnostics {

// Prints the report on the parent's console; the exit code, always 0.
int Run();
// The report, every line ending in CR LF. The device token never appears in it.
std::string Build();

}  // namespace Veridane::Agent::Diagnostics
