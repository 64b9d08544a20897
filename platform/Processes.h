#pragma once
// Questions about processes by id, with no more than limited query rights, and the few
// things the program does to other processes: find them by name, wait for them, end them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Sync.h"

namespace Veridane::Platform {

// Whether a process runs, and its creation time as a FILETIME count (100 ns since
// 1601-01-01 UTC); (false, 0) when it cannot be read.
struct ProcessStart {
    bool Running = false;
    std::uint64_t CreationTime = 0;
    bool operator==(const ProcessStart&) const = default;
};

// A process found by id or by name, held open until this object is destroyed.
class Process {
public:
    struct State;
    Process(std::uint32_t id, std::string name, std::unique_ptr<State> state);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    std::uint32_t Id() const { return id_; }
    // The image name without its extension.
    const std::string& Name() const { return name_; }
    // None when it cannot be read.
    [[nodiscard]] std::optional<std::uint64_t> CreationTime() const;
    // Waits for the process to end; true once it has.
    [[nodiscard]] bool Wait(const Base::Deadline& deadline) const;
    // Whether it has not ended yet. While this object holds it, its id names no other process.
    [[nodiscard]] bool Running() const;
    // None while it runs, or when the code cannot be read.
    [[nodiscard]] std::optional<std::uint32_t> ExitCode() const;
    // Ends the process; the reason when that was refused (access denied, already gone).
    [[nodiscard]] std::optional<std::string> Terminate() const;

private:
    std::uint32_t id_;
    std::string name_;
    std::unique_ptr<State> state_;
};

namespace Processes {

// The image name of this program's processes, the tray's among them.
inline constexpr std::string_view ProgramName = "Veridane";

[[nodiscard]] std::uint32_t CurrentId();
// Ends this process at once with the exit code, tearing nothing down: no destructor runs and no
// thread is waited for. For the agent's modes once the agent has stopped, so that a thread still
// in a call that cannot be cancelled does not hold the process. The Windows build's only: the
// native build runs no process of the product.
[[noreturn]] void EndThisProcess(std::uint32_t exitCode);
// The full path of this program's executable file.
[[nodiscard]] std::optional<std::string> CurrentImagePath();

// The full path of the process's executable; none when it cannot be queried.
[[nodiscard]] std::optional<std::string> ImagePath(std::uint32_t id);
// The lower-case file name of the process's executable, with its extension; for a process
// whose path cannot be queried, its listed image name plus ".exe". None when it is gone.
[[nodiscard]] std::optional<std::string> FileName(std::uint32_t id);
[[nodiscard]] ProcessStart StartTime(std::uint32_t id);

// The image name without extension that the process list gives for the id; none when no
// such process exists.
[[nodiscard]] std::optional<std::string> ListedName(std::uint32_t id);
// The running process of that id; none when there is none or it cannot be opened.
[[nodiscard]] std::optional<Process> Open(std::uint32_t id);
// The same, held only to wait for it and ask about it: Terminate is refused.
[[nodiscard]] std::optional<Process> Follow(std::uint32_t id);
// Every process whose image name without extension is `name`, ignoring case. Each is listed
// even when it cannot be opened; then Terminate gives the reason.
[[nodiscard]] std::vector<Process> FindByName(std::string_view name);
// Starts the program of that file name in the Windows system directory with the argument text:
// that directory as working directory, no shell, no window, no handle inherited, the standard
// streams left alone. Throws std::runtime_error with the system's reason when it does not start.
[[nodiscard]] Process StartSystemProgram(std::string_view exe, std::string_view arguments);

}  // namespace Processes

}  // namespace Veridane::Platform
