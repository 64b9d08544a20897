/*
 * Simulates the process table behind the Process type and the Processes functions, and gives tests
 * the SimulatedProcesses controls that program it. All state sits in one Table reached through
 * Shared and guarded by its one mutex, so a test thread and the product's threads see the same
 * table. A Process keeps only its id, its name and a State, and each question looks the entry up
 * again, so an Add, Exit or Remove by a test shows at once. Every change that starts, ends or
 * removes a process notifies Changed, which is what lets Wait return.
 */
#include "platform/Processes.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/UnicodeText.h"
#include "os/Clock.h"
#include "os/SystemInfo.h"
#include "platform/simulated/SimulatedProcesses.h"

namespace Veridane::Platform {

namespace {

using Simulated::SimulatedProcesses::Entry;
using Simulated::SimulatedProcesses::Started;

constexpr std::uint32_t DefaultCurrentId = 1000;
constexpr const char* DefaultCurrentPath = "/opt/veridane/Veridane.exe";
// Ids of started programs count up from here, one per successful start; Reset goes back to it.
constexpr std::uint32_t FirstStartedId = 4000;

struct Table {
    std::mutex Mutex;
    std::condition_variable_any Changed;
    // Keyed by id, so FindByName walks the entries in ascending id order.
    std::map<std::uint32_t, Entry> Entries;
    std::uint32_t CurrentId = DefaultCurrentId;
    std::optional<std::string> CurrentPath = DefaultCurrentPath;
    // Ids ended through Process::Terminate, in order; ends made by Exit are not recorded here.
    std::vector<std::uint32_t> Terminated;
    std::vector<Started> Starts;
    // While set, StartSystemProgram throws with this text before it takes an id.
    std::optional<std::string> StartFailure;
    std::uint32_t NextStartedId = FirstStartedId;
};

// A function-local static, built on first use and shared by every caller in the process.
Table& Shared() {
    static Table table;
    return table;
}

// Null when the id is not in the table; the caller must hold the table's mutex while it uses the
// pointer, since Remove or Reset can erase the entry.
Entry* Find(Table& table, std::uint32_t id) {
    auto it = table.Entries.find(id);
    return it == table.Entries.end() ? nullptr : &it->second;
}

}  // namespace

// A simulated process is known by its id; its entry is looked up at every question. Its creation
// time tells it from a later process the table gave the same id, as a held handle would.
struct Process::State {
    std::uint64_t CreationTime = 0;
    bool MayEnd = true;  // false when held only to follow it
};

namespace {

// Copies the entry's creation time so Running can later tell this process from a newer one given
// the same id; mayEnd false makes Terminate answer access denied.
std::unique_ptr<Process::State> StateOf(const Entry& entry, bool mayEnd = true) {
    auto state = std::make_unique<Process::State>();
    state->CreationTime = entry.CreationTime;
    state->MayEnd = mayEnd;
    return state;
}

// Shared by Open and Follow: an absent, unopenable or ended entry gives no Process, and the two
// handles differ only in MayEnd.
std::optional<Process> OpenRunning(std::uint32_t id, bool mayEnd) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id);
    if (!entry || !entry->Openable || !entry->Running) return std::nullopt;
    return Process(id, entry->Name, StateOf(*entry, mayEnd));
}

}  // namespace

Process::Process(std::uint32_t id, std::string name, std::unique_ptr<State> state)
    : id_(id), name_(std::move(name)), state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;
Process::~Process() = default;

// Reads the entry now in the table, not the time kept in State, so after an id is reused this
// gives the newer process's time.
std::optional<std::uint64_t> Process::CreationTime() const {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id_);
    if (!entry || !entry->Openable) return std::nullopt;
    return entry->CreationTime;
}

// True once the entry is gone or no longer running; false when the deadline passes or its token
// asks to stop first, since these stop-token waits return the predicate's last value.
bool Process::Wait(const Base::Deadline& deadline) const {
    Table& t = Shared();
    std::unique_lock lock(t.Mutex);
    auto ended = [&] {
        Entry* entry = Find(t, id_);
        return !entry || !entry->Running;
    };
    // A deadline without a time waits until the process ends or the token is stopped.
    if (deadline.At()) return t.Changed.wait_until(lock, deadline.Token(), *deadline.At(), ended);
    return t.Changed.wait(lock, deadline.Token(), ended);
}

// Of these queries only this one also requires the creation time to match, so an id now held by a
// newer entry reads as not running.
bool Process::Running() const {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id_);
    return entry && entry->Running && entry->CreationTime == state_->CreationTime;
}

// None while the entry is missing or still running; the code comes from Exit, or is 1 after
// Terminate.
std::optional<std::uint32_t> Process::ExitCode() const {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id_);
    if (!entry || entry->Running) return std::nullopt;
    return entry->ExitCode;
}

// None means success. Checks go in order: a missing entry, then access (unopenable entry or a
// Follow handle), then a programmed refusal. Ending a process that has already ended succeeds
// without a second record in Terminated.
std::optional<std::string> Process::Terminate() const {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id_);
    if (!entry) return "The parameter is incorrect.";
    if (!entry->Openable || !state_->MayEnd) return "Access is denied.";
    if (entry->TerminateRefusal) return entry->TerminateRefusal;
    if (entry->Running) {
        entry->Running = false;
        entry->ExitCode = 1;
        t.Terminated.push_back(id_);
        t.Changed.notify_all();
    }
    return std::nullopt;
}

namespace Processes {

std::uint32_t CurrentId() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().CurrentId;
}

std::optional<std::string> CurrentImagePath() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().CurrentPath;
}

std::optional<std::string> ImagePath(std::uint32_t id) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    // The current process is answered from the table's own path even when no entry has its id.
    if (id == t.CurrentId) return t.CurrentPath;
    Entry* entry = Find(t, id);
    if (!entry || !entry->Openable) return std::nullopt;
    return entry->ImagePath;
}

ProcessStart StartTime(std::uint32_t id) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id);
    if (!entry || !entry->Openable) return {};
    // As on Windows, an exit code of 259 is all the platform can tell of a running process.
    if (!entry->Running && entry->ExitCode != 259) return {};
    // Example: after Exit(id, 259) the entry is not Running yet still reports its start, while
    // after Exit(id, 0) the result is empty.
    return {true, entry->CreationTime};
}

// Unlike the opening queries, this names an unopenable or ended entry too, for as long as it stays
// in the table.
std::optional<std::string> ListedName(std::uint32_t id) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    Entry* entry = Find(t, id);
    if (!entry) return std::nullopt;
    return entry->Name;
}

std::optional<Process> Open(std::uint32_t id) { return OpenRunning(id, true); }

std::optional<Process> Follow(std::uint32_t id) { return OpenRunning(id, false); }

// Case-insensitive match on running entries only, openable or not; each handle found may end its
// process.
std::vector<Process> FindByName(std::string_view name) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    std::vector<Process> found;
    for (auto& [id, entry] : t.Entries) {
        if (entry.Running && Base::UnicodeText::EqualsIgnoreCase(entry.Name, name)) {
            found.emplace_back(id, entry.Name, StateOf(entry));
        }
    }
    return found;
}

Process StartSystemProgram(std::string_view exe, std::string_view arguments) {
    // The system directory is read before the lock is taken.
    std::string folder = Os::SystemInfo::SystemDirectory();
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    // A programmed failure throws before an id is used, so the next successful start still gets
    // the next id in line.
    if (t.StartFailure) throw std::runtime_error(*t.StartFailure);
    Entry entry;
    entry.Id = t.NextStartedId++;
    // Example: "cmd.exe" gives the name "cmd"; with no dot, rfind yields npos and the whole text
    // is kept.
    entry.Name = std::string(exe.substr(0, exe.rfind('.')));
    entry.ImagePath = folder + "\\" + std::string(exe);
    // Counted from the file-time epoch by subtracting its tick value from the current UTC ticks.
    entry.CreationTime =
        static_cast<std::uint64_t>(Os::Clock::UtcNow().UtcTicks - Base::DateTimeOffset::FileTimeEpochTicks);
    t.Starts.push_back({*entry.ImagePath, std::string(arguments), folder, entry.Id});
    // Id, name and state are taken out before the entry is moved into the map.
    std::uint32_t id = entry.Id;
    std::string name = entry.Name;
    std::unique_ptr<Process::State> state = StateOf(entry);
    t.Entries[id] = std::move(entry);
    t.Changed.notify_all();
    return Process(id, std::move(name), std::move(state));
}

}  // namespace Processes

namespace Simulated::SimulatedProcesses {

// Notifies so that a Wait blocked on an entry now gone wakes and returns true.
void Reset() {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    t.Entries.clear();
    t.CurrentId = DefaultCurrentId;
    t.CurrentPath = DefaultCurrentPath;
    t.Terminated.clear();
    t.Starts.clear();
    t.StartFailure.reset();
    t.NextStartedId = FirstStartedId;
    t.Changed.notify_all();
}

void SetCurrent(std::uint32_t id, std::optional<std::string> imagePath) {
    std::lock_guard lock(Shared().Mutex);
    Shared().CurrentId = id;
    Shared().CurrentPath = std::move(imagePath);
}

// Replaces any entry of the same id; the new entry's CreationTime then decides whether older
// handles still count as Running.
void Add(Entry entry) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    std::uint32_t id = entry.Id;
    t.Entries[id] = std::move(entry);
    t.Changed.notify_all();
}

void Exit(std::uint32_t id, std::uint32_t code) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    // An unknown id changes nothing but still wakes the waiters.
    if (Entry* entry = Find(t, id)) {
        entry->Running = false;
        entry->ExitCode = code;
    }
    t.Changed.notify_all();
}

void Remove(std::uint32_t id) {
    Table& t = Shared();
    std::lock_guard lock(t.Mutex);
    // A removed process reads as ended to Wait and as unknown to every query.
    t.Entries.erase(id);
    t.Changed.notify_all();
}

void FailStarts(std::optional<std::string> reason) {
    std::lock_guard lock(Shared().Mutex);
    Shared().StartFailure = std::move(reason);
}

std::vector<Started> Starts() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Starts;
}

std::vector<std::uint32_t> Terminated() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Terminated;
}

}  // namespace Simulated::SimulatedProcesses

}  // namespace Veridane::Platform
