/*
 * Wraps Windows process handles in Process values and answers questions about processes by id or
 * image name. A Process owns a State holding either an open handle or, for a listed process that
 * could not be opened, the error from that open; its queries go through the handle and give
 * nothing, false or that error when it is empty. Open and Follow hold a process that is still
 * running, FindByName walks a Toolhelp snapshot, and the one-shot queries keep a handle only while
 * they run. Names are image file stems, so a snapshot entry and a full image path give the same
 * name.
 */
#include "platform/Processes.h"

#include <windows.h>

#include <tlhelp32.h>

#include <climits>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/UnicodeText.h"
#include "os/SystemInfo.h"
#include "os/windows/Unique.h"
#include "os/windows/Wide.h"
#include "platform/windows/Native.h"

namespace Veridane::Platform {

namespace {

using Os::Windows::Narrow;
using Os::Windows::UniqueFile;
using Os::Windows::UniqueHandle;
namespace Native = Windows::Native;

// Reading rights only: the one-shot queries open with these and close the handle before they
// return.
constexpr DWORD QueryRights = PROCESS_QUERY_LIMITED_INFORMATION;
// SYNCHRONIZE is added so a held handle can be waited on, as Wait, Running, ExitCode and Held do.
constexpr DWORD FollowRights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// Joins the two 32-bit halves into one count: high 1 and low 5 give 4294967301. StartTime and
// CreationTime both use it, so their values compare directly.
std::uint64_t Count(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::string> PathOf(HANDLE process) {
    // A path longer than 1024 characters makes the call fail, giving none; on success size holds
    // the characters written, without the terminator.
    wchar_t buffer[1024];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!Native::QueryFullProcessImageNameW(process, 0, buffer, &size)) return std::nullopt;
    return Narrow(std::wstring_view(buffer, size));
}

// "C:\Windows\System32\msiexec.exe" and "msiexec.exe" both give "msiexec".
std::string Stem(std::wstring_view path) {
    // Only the last separator and the last dot count: "a.b.exe" gives "a.b", and a name with no
    // dot is kept whole.
    std::size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
    std::size_t dot = path.rfind(L'.');
    if (dot != std::wstring_view::npos) path = path.substr(0, dot);
    return Narrow(path);
}

// Calls `visit` with each entry of a fresh process list until it returns false.
template <class Visit>
void EachListed(Visit visit) {
    // A new snapshot for each call; if it cannot be taken, visit is never called.
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (!visit(entry)) return;
    }
}

}  // namespace

struct Process::State {
    UniqueHandle Handle;  // empty when the process could not be opened
    // Only FindByName leaves the handle empty and records why; Terminate then reports this code's
    // text.
    DWORD OpenError = 0;
};

Process::Process(std::uint32_t id, std::string name, std::unique_ptr<State> state)
    : id_(id), name_(std::move(name)), state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;
Process::~Process() = default;

// None when the handle is empty or the times cannot be read; otherwise the same count StartTime
// gives for this process.
std::optional<std::uint64_t> Process::CreationTime() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!state_->Handle || !Native::GetProcessTimes(state_->Handle.get(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return Count(created);
}

bool Process::Wait(const Base::Deadline& deadline) const {
    if (!state_->Handle) return false;
    // Manual reset, so once the stop callback sets it, it stays set; the callback runs at once if
    // stop was already requested.
    UniqueHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancel) return false;
    HANDLE wake = cancel.get();
    std::stop_callback stop(deadline.Token(), [wake] { ::SetEvent(wake); });
    HANDLE events[] = {state_->Handle.get(), wake};
    for (;;) {
        if (deadline.Stopped()) return ::WaitForSingleObject(state_->Handle.get(), 0) == WAIT_OBJECT_0;
        // Without a deadline the wait has no limit; otherwise it waits the remaining milliseconds,
        // capped at INT_MAX, so a longer deadline takes several rounds.
        DWORD limit = deadline.At() ? static_cast<DWORD>(deadline.RemainingMilliseconds(INT_MAX)) : INFINITE;
        // Index 0 is the process, and its end returns true. A signal from the event falls through,
        // and the next round's Stopped check ends with a last zero-time look at the process.
        DWORD waited = ::WaitForMultipleObjects(2, events, FALSE, limit);
        if (waited == WAIT_OBJECT_0) return true;
        // A timeout that comes before the deadline has passed came from the cap, so the loop waits
        // again.
        if (waited == WAIT_TIMEOUT && deadline.Expired()) return false;
        if (waited == WAIT_FAILED) return false;
    }
}

bool Process::Running() const {
    return state_->Handle && ::WaitForSingleObject(state_->Handle.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint32_t> Process::ExitCode() const {
    DWORD code = 0;
    // Only an ended process has its code read, so STILL_ACTIVE from a running one is never
    // returned.
    if (!state_->Handle || ::WaitForSingleObject(state_->Handle.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    if (!Native::GetExitCodeProcess(state_->Handle.get(), &code)) return std::nullopt;
    return code;
}

std::optional<std::string> Process::Terminate() const {
    if (!state_->Handle) return Os::Windows::ErrorText(state_->OpenError);
    // The ended process gets exit code 1; none means it was ended.
    if (::TerminateProcess(state_->Handle.get(), 1)) return std::nullopt;
    DWORD error = ::GetLastError();
    // Ending a process that is already ending is refused with access denied; it is gone all the same.
    if (::WaitForSingleObject(state_->Handle.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
    return Os::Windows::ErrorText(error);
}

namespace Processes {

std::uint32_t CurrentId() { return ::GetCurrentProcessId(); }

void EndThisProcess(std::uint32_t exitCode) {
    // Not ExitProcess: its library detach code would run after every other thread was cut off
    // wherever it was, locks held included.
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    // TerminateProcess on this process does not return when it succeeds; the loop keeps the
    // function from returning in any case.
    for (;;) ::Sleep(INFINITE);
}

std::optional<std::string> CurrentImagePath() {
    // Starts at MAX_PATH and doubles while the result fills the buffer, which means it was cut:
    // 260, 520 and so on up to 33280, the first size not below 32768, after which a buffer that is
    // still full gives none.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> ImagePath(std::uint32_t id) {
    UniqueHandle process(Native::OpenProcess(QueryRights, FALSE, id));
    if (!process) return std::nullopt;
    return PathOf(process.get());
}

ProcessStart StartTime(std::uint32_t id) {
    // An empty result means not running or not readable.
    UniqueHandle process(Native::OpenProcess(QueryRights, FALSE, id));
    if (!process) return {};
    DWORD code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    // A process that exited with code 259 reads as running, as Windows gives no other sign.
    if (Native::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE &&
        Native::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return {true, Count(created)};
    }
    return {};
}

// The stem of the first listed entry with this id; none when no entry has it.
std::optional<std::string> ListedName(std::uint32_t id) {
    std::optional<std::string> name;
    EachListed([&](const PROCESSENTRY32W& entry) {
        if (entry.th32ProcessID != id) return true;
        name = Stem(entry.szExeFile);
        return false;
    });
    return name;
}

namespace {

// The process of a handle just opened; none when the open failed or the process has ended.
std::optional<Process> Held(UniqueHandle handle, std::uint32_t id) {
    // A handle to an ended process gives none, so a Process from Open or Follow is running when it
    // is made.
    if (!handle || ::WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
    std::optional<std::string> path = PathOf(handle.get());
    // The image path first, then the snapshot's name, and an empty name when both fail.
    std::string name = path ? Stem(Os::Windows::Wide(*path)) : ListedName(id).value_or("");
    auto state = std::make_unique<Process::State>();
    state->Handle = std::move(handle);
    return Process(id, std::move(name), std::move(state));
}

}  // namespace

std::optional<Process> Open(std::uint32_t id) {
    // Terminate rights when they are granted, otherwise follow rights only; Terminate on such a
    // Process reports the system's refusal.
    UniqueHandle handle(Native::OpenProcess(FollowRights | PROCESS_TERMINATE, FALSE, id));
    if (!handle) handle.reset(Native::OpenProcess(FollowRights, FALSE, id));
    return Held(std::move(handle), id);
}

std::optional<Process> Follow(std::uint32_t id) {
    return Held(UniqueHandle(Native::OpenProcess(FollowRights, FALSE, id)), id);
}

// Returns every listed process whose stem equals name ignoring case ("MsiExec" matches
// msiexec.exe), including those that could not be opened. Unlike Held, it does not check whether a
// process has ended.
std::vector<Process> FindByName(std::string_view name) {
    std::vector<Process> found;
    EachListed([&](const PROCESSENTRY32W& entry) {
        std::string listed = Stem(entry.szExeFile);
        if (!Base::UnicodeText::EqualsIgnoreCase(listed, name)) return true;
        auto state = std::make_unique<Process::State>();
        state->Handle.reset(Native::OpenProcess(FollowRights | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
        if (!state->Handle) state->OpenError = Native::LastError();
        found.emplace_back(entry.th32ProcessID, std::move(listed), std::move(state));
        return true;
    });
    return found;
}

Process StartSystemProgram(std::string_view exe, std::string_view arguments) {
    std::wstring folder = Os::Windows::Wide(Os::SystemInfo::SystemDirectory());
    // The program path and the working directory both come from the system directory, whatever the
    // caller's current directory is.
    std::wstring program = folder + L"\\" + Os::Windows::Wide(exe);
    // The program is named by its full path and quoted, so nothing is searched for or split.
    std::wstring line = L"\"" + program + L"\" " + Os::Windows::Wide(arguments);
    // CreateProcessW may write into its command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started{};
    // A failure throws runtime_error with the system's text instead of returning a Process.
    if (!::CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          folder.c_str(), &startup, &started))
        throw std::runtime_error(Os::Windows::ErrorText(::GetLastError()));
    // Owned only so the thread handle gets closed; the Process keeps the process handle.
    UniqueHandle thread(started.hThread);
    auto state = std::make_unique<Process::State>();
    state->Handle.reset(started.hProcess);
    return Process(started.dwProcessId, Stem(program), std::move(state));
}

}  // namespace Processes

}  // namespace Veridane::Platform
