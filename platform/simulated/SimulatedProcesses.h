#pragma once
// Control of the simulated process table, for tests: programs the processes the product then
// asks about, ends them, and reads back which ones the product ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Veridane::Platform::Simulated::SimulatedProcesses {

struct Entry {
    std::uint32_t Id = 0;
    // The image name without extension, as the process list gives it.
    std::string Name;
    // None for a protected process whose path cannot be queried.
    std::optional<std::string> ImagePath;
    std::uint64_t CreationTime = 0;
    bool Running = true;
    std::uint32_t ExitCode = 259;
    // False: opening it is refused (another user's process without the rights).
    bool Openable = true;
    // False: ending it is refused with this reason.
    std::optional<std::string> TerminateRefusal;
};

// A program the product started; it runs in the table under its id until ended.
struct Started {
    std::string Program;  // its full path
    std::string Arguments;
    std::string WorkingDirectory;
    std::uint32_t Id = 0;
};

// An empty table; this process gets id 1000 and the path "/opt/veridane/Veridane.exe"; starts
// succeed.
void Reset();
void SetCurrent(std::uint32_t id, std::optional<std::string> imagePath);
void Add(Entry entry);
// The process ends with that code (it stays in the table until removed).
void Exit(std::uint32_t id, std::uint32_t code);
void Remove(std::uint32_t id);
// Set: starting a program fails with this reason.
void FailStarts(std::optional<std::string> reason);
// The programs the product started, in order.
[[nodiscard]] std::vector<Started> Starts();
// The ids the product ended, in order.
[[nodiscard]] std::vector<std::uint32_t> Terminated();

}  // namespace Veridane::Platform::Simulated::SimulatedProcesses
