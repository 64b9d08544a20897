/*
 * Answers the network queries and DNS changes from one in-memory model under a single mutex, and
 * lets the SimulatedNetwork setters fill and inspect it. Adapter listings, interface rows,
 * neighbour addresses, Wi-Fi readings and the default route are read back as set. DNS settings and
 * netsh runs are recorded, while DNS servers and encrypted-DNS entries are written to the
 * registry. Each netsh run either replays a scripted outcome or emulates the tool. Neighbour
 * resolutions can be held on a condition variable; address-change subscribers sit in a separate
 * set with its own lock, called back by ChangeAddresses.
 */
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "os/Registry.h"
#include "platform/Adapters.h"
#include "platform/DnsConfig.h"
#include "platform/NetworkSystem.h"
#include "platform/simulated/SimulatedNetwork.h"

namespace Veridane::Platform {

namespace {

using Simulated::SimulatedNetwork::Adapter;
using Simulated::SimulatedNetwork::DnsSetting;
using Simulated::SimulatedNetwork::NetshOutcome;

struct Model {
    std::vector<NetworkSystem::InterfaceTableRow> Rows;
    std::vector<Adapter> Adapters;
    std::optional<std::uint32_t> DefaultRoute;
    // Keyed by interface index and the address's ToString text; a stored nullopt is an address
    // that resolves to no hardware address.
    std::map<std::pair<std::uint32_t, std::string>, std::optional<std::vector<std::uint8_t>>> Neighbours;
    std::map<Os::Guid, Adapters::WifiReading> Wifi;
    std::optional<std::string> ListFailure;
    std::vector<DnsSetting> Settings;
    // Non-zero codes per interface, returned by SetInterfaceDns after it records the attempt.
    std::map<Os::Guid, std::uint32_t> SettingFailures;
    // Outcomes for netsh runs, one taken per run in order; once empty, runs are emulated.
    std::deque<NetshOutcome> Script;
    std::vector<std::string> NetshRuns;
    int Flushes = 0;
    bool FailFlush = false;
    // While set, a resolution waits for the network as long as it takes; resolutions waiting now.
    bool HoldResolutions = false;
    int ResolutionsWaiting = 0;
    // Resolutions counts every call, ResolutionsWaiting only those still inside the wait.
    int Resolutions = 0;
};

std::mutex lock;
std::condition_variable resolutionsReleased;
Model model;

// Subscribers live outside the model so that a reset does not drop a running agent's subscription.
std::mutex subscribersLock;
std::set<Adapters::AddressChanges::State*> subscribers;

// The tool's own effect on the encrypted-DNS table, for a run without a scripted outcome.
NetworkSystem::ToolRun Emulate(const std::string& arguments) {
    std::vector<std::string> words;
    for (size_t start = 0; start <= arguments.size();) {
        size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        words.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    std::map<std::string, std::string> options;
    // Options come from the fourth word on and need an '='; a repeated name keeps its last value.
    for (size_t i = 3; i < words.size(); ++i) {
        size_t equals = words[i].find('=');
        if (equals != std::string::npos) options[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    // Anything but dns, a verb, encryption and a server option answers as an unknown command with
    // exit code 1.
    if (words.size() < 4 || words[0] != "dns" || words[2] != "encryption" || !options.contains("server"))
        return {false, 1, "The following command was not found: " + arguments + "."};
    // Each server is a subkey of the DoH key, and whether it exists decides every verb's answer.
    std::string key = std::string(DnsConfig::DohKey) + "\\" + options["server"];
    bool exists = Os::Registry::KeyExists(key);
    const std::string& verb = words[1];
    if (verb == "delete") {
        if (!exists) return {false, 1, "Element not found."};
        Os::Registry::DeleteTree(key);
        return {false, 0, "Ok."};
    }
    // add needs a new entry and set an existing one; a mismatch fails with exit code 1 and leaves
    // the registry as it is.
    if ((verb == "add" && exists) || (verb == "set" && !exists)) {
        return {false, 1, exists ? "The object already exists." : "Element not found."};
    }
    if (verb != "add" && verb != "set") return {false, 1, "The following command was not found: " + arguments + "."};
    // Only the exact value yes sets a flag: autoupgrade=yes with udpfallback=no gives
    // AutoUpgradeFlag alone. operator[] yields empty text for absent names, so a missing
    // dohtemplate writes an empty template.
    std::uint64_t flags = (options["autoupgrade"] == "yes" ? DnsConfig::AutoUpgradeFlag : 0) |
                          (options["udpfallback"] == "yes" ? DnsConfig::UdpFallbackFlag : 0);
    Os::Registry::Write(key, {{"Template", options["dohtemplate"]}, {"Flags", flags}});
    return {false, 0, "Ok."};
}

}  // namespace

struct Adapters::AddressChanges::State {
    std::function<void()> OnChange;
};

// The set holds the State's address, registered here and erased by the destructor.
Adapters::AddressChanges::AddressChanges(std::function<void()> onChange) : state_(std::make_unique<State>()) {
    state_->OnChange = std::move(onChange);
    std::lock_guard guard(subscribersLock);
    subscribers.insert(state_.get());
}

// Calls run under the subscribers' lock, so once erased no call is in progress, as with the
// system's cancellation.
Adapters::AddressChanges::~AddressChanges() {
    std::lock_guard guard(subscribersLock);
    subscribers.erase(state_.get());
}

namespace NetworkSystem {

std::vector<InterfaceTableRow> InterfaceTable() {
    std::lock_guard guard(lock);
    return model.Rows;
}

std::vector<AdapterListing> AdapterList() {
    std::lock_guard guard(lock);
    if (model.ListFailure) throw std::runtime_error(*model.ListFailure);
    std::vector<AdapterListing> list;
    for (const auto& adapter : model.Adapters) {
        // The listing's id is the adapter's own id when set, otherwise its interface GUID in
        // braces.
        AdapterListing entry{adapter.ListedUp, adapter.Id.value_or(adapter.InterfaceGuid.Braced()), adapter.Name, {},
                             adapter.DnsSuffix};
        // Gateways that do not parse as addresses are left out of the listing.
        for (const auto& gateway : adapter.Gateways)
            if (auto address = Os::IpAddress::Parse(gateway)) entry.Gateways.push_back(*address);
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<std::vector<std::uint8_t>> NeighbourAddress(std::uint32_t interfaceIndex, const Os::IpAddress& address) {
    std::unique_lock guard(lock);
    // As the system's resolution, which nothing of the caller's can cut short.
    ++model.Resolutions;
    ++model.ResolutionsWaiting;
    // Waits with no timeout while HoldResolutions is set; HoldResolutions(false) or Reset wakes
    // it. The lookup follows the wait, so it sees the model as it is then, reset or not.
    resolutionsReleased.wait(guard, [] { return !model.HoldResolutions; });
    --model.ResolutionsWaiting;
    auto found = model.Neighbours.find({interfaceIndex, address.ToString()});
    if (found == model.Neighbours.end()) return std::nullopt;
    return found->second;
}

std::uint32_t SetInterfaceDns(const Os::Guid& interfaceGuid, const std::string& servers, bool ipv6) {
    {
        std::lock_guard guard(lock);
        // The attempt is recorded even when it fails; a scripted failure returns before the
        // registry write, so the key stays untouched.
        model.Settings.push_back({interfaceGuid, servers, ipv6});
        if (auto found = model.SettingFailures.find(interfaceGuid); found != model.SettingFailures.end())
            return found->second;
    }
    // Windows keeps an interface's static servers in its TCP/IP key.
    Os::Registry::Write(Adapters::InterfaceKey(interfaceGuid, ipv6), {{"NameServer", servers}});
    return 0;
}

ToolRun RunNetsh(const std::string& arguments) {
    std::optional<NetshOutcome> outcome;
    {
        std::lock_guard guard(lock);
        model.NetshRuns.push_back(arguments);
        // The outcome is taken under the lock, but acted on outside it; emulation works on the
        // registry, not the model.
        if (!model.Script.empty()) {
            outcome = model.Script.front();
            model.Script.pop_front();
        }
    }
    if (!outcome) return Emulate(arguments);
    switch (outcome->What) {
        // A hang sets the first field, which every exit leaves false; a start failure throws
        // instead of returning.
        case NetshOutcome::Kind::Hangs: return {true, 0, {}};
        case NetshOutcome::Kind::CannotStart: throw std::runtime_error("The system cannot find the file specified.");
        case NetshOutcome::Kind::Exits: break;
    }
    return {false, outcome->ExitCode, outcome->Output};
}

void FlushResolverCache() {
    std::lock_guard guard(lock);
    // A failed flush throws and is not counted.
    if (model.FailFlush) throw std::runtime_error("The resolver cache could not be flushed.");
    ++model.Flushes;
}

}  // namespace NetworkSystem

namespace Adapters {

std::optional<std::int32_t> DefaultRouteIfIndex() {
    std::lock_guard guard(lock);
    if (!model.DefaultRoute) return std::nullopt;
    // The stored unsigned index is cast to a signed 32-bit value on the way out.
    return static_cast<std::int32_t>(*model.DefaultRoute);
}

WifiReading WifiConnection(const Os::Guid& interfaceGuid) {
    std::lock_guard guard(lock);
    auto found = model.Wifi.find(interfaceGuid);
    // An interface with no reading gets a default WifiReading.
    return found == model.Wifi.end() ? WifiReading{} : found->second;
}

}  // namespace Adapters

namespace Simulated::SimulatedNetwork {

void Reset() {
    std::lock_guard guard(lock);
    // Resolutions still waiting are let go, and go on being counted until they are back.
    int waiting = model.ResolutionsWaiting;
    model = Model{};
    model.ResolutionsWaiting = waiting;
    resolutionsReleased.notify_all();
}

void AddAdapter(const Adapter& adapter) {
    std::lock_guard guard(lock);
    // One call fills the interface row, the listing, the Wi-Fi reading of a Wi-Fi adapter and the
    // gateway's neighbour entry.
    model.Rows.push_back({adapter.InterfaceGuid, adapter.Index, adapter.Type, adapter.RowUp, adapter.HardwareInterface,
                          adapter.ConnectorPresent, adapter.FilterInterface});
    model.Adapters.push_back(adapter);
    if (adapter.Type == Adapters::WifiType) model.Wifi[adapter.InterfaceGuid] = adapter.Wifi;
    // Only the first gateway that parses as IPv4 gets the gateway MAC; IPv6 and unparsable ones
    // are skipped, and later IPv4 ones are not reached.
    for (const auto& gateway : adapter.Gateways) {
        auto address = Os::IpAddress::Parse(gateway);
        if (!address || address->V6) continue;
        model.Neighbours[{adapter.Index, address->ToString()}] = adapter.GatewayMac;
        break;
    }
}

void AddInterfaceRow(const NetworkSystem::InterfaceTableRow& row) {
    std::lock_guard guard(lock);
    model.Rows.push_back(row);
}

void SetDefaultRoute(std::optional<std::uint32_t> interfaceIndex) {
    std::lock_guard guard(lock);
    model.DefaultRoute = interfaceIndex;
}

void SetNeighbour(std::uint32_t interfaceIndex, const std::string& address, std::optional<std::vector<std::uint8_t>> mac) {
    auto parsed = Os::IpAddress::Parse(address);
    // Checked before the lock, so a bad address throws with the model unchanged.
    if (!parsed) throw std::invalid_argument("not an address: " + address);
    std::lock_guard guard(lock);
    model.Neighbours[{interfaceIndex, parsed->ToString()}] = std::move(mac);
}

void SetWifi(const Os::Guid& interfaceGuid, const Adapters::WifiReading& reading) {
    std::lock_guard guard(lock);
    model.Wifi[interfaceGuid] = reading;
}

void FailAdapterList(std::optional<std::string> message) {
    std::lock_guard guard(lock);
    model.ListFailure = std::move(message);
}

// These write the registry directly and record no DNS setting, unlike SetInterfaceDns;
// SetNetworkDns writes only the IPv4 key's DHCP value.
void SetStaticDns(const Os::Guid& interfaceGuid, bool ipv6, const std::string& servers) {
    Os::Registry::Write(Adapters::InterfaceKey(interfaceGuid, ipv6), {{"NameServer", servers}});
}

void SetNetworkDns(const Os::Guid& interfaceGuid, const std::string& servers) {
    Os::Registry::Write(Adapters::InterfaceKey(interfaceGuid, false), {{"DhcpNameServer", servers}});
}

std::vector<DnsSetting> DnsSettings() {
    std::lock_guard guard(lock);
    return model.Settings;
}

void FailDnsSetting(const Os::Guid& interfaceGuid, std::uint32_t code) {
    std::lock_guard guard(lock);
    // A code of 0 clears the failure, as SetInterfaceDns reports 0 for success.
    if (code == 0) model.SettingFailures.erase(interfaceGuid);
    else model.SettingFailures[interfaceGuid] = code;
}

void ScriptNetsh(std::vector<NetshOutcome> outcomes) {
    std::lock_guard guard(lock);
    // Replaces any outcomes still queued.
    model.Script.assign(outcomes.begin(), outcomes.end());
}

std::vector<std::string> NetshRuns() {
    std::lock_guard guard(lock);
    return model.NetshRuns;
}

int Flushes() {
    std::lock_guard guard(lock);
    return model.Flushes;
}

void FailFlush(bool fail) {
    std::lock_guard guard(lock);
    model.FailFlush = fail;
}

void HoldResolutions(bool hold) {
    std::lock_guard guard(lock);
    model.HoldResolutions = hold;
    // Wakes held resolutions to recheck; while hold stays true they wait again.
    resolutionsReleased.notify_all();
}

int ResolutionsWaiting() {
    std::lock_guard guard(lock);
    return model.ResolutionsWaiting;
}

int Resolutions() {
    std::lock_guard guard(lock);
    return model.Resolutions;
}

void ChangeAddresses() {
    std::lock_guard guard(subscribersLock);
    // Callbacks run under the subscribers' lock, so a destructor waits for a call in progress, and
    // a callback must not create or destroy a subscription.
    for (Adapters::AddressChanges::State* subscriber : subscribers) subscriber->OnChange();
}

}  // namespace Simulated::SimulatedNetwork

}  // namespace Veridane::Platform
