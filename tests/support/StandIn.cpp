#include "tests/support/StandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#include <stdlib.h>
#else
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#endif

#include "base/Utf8.h"
#include "core/Json.h"
#include "os/Files.h"

namespace Veridane::Testing {
// Wraps the log's list so that the control answer, an object with a "Requests" member, decodes as
// one type.
struct RequestLog {
    std::vector<LoggedRequest> Requests;
};
}  // namespace Veridane::Testing

namespace Veridane::Core::Json {
template <>
struct Describe<Testing::RequestLog> {
    static constexpr auto Members = std::tuple{Field("Requests", &Testing::RequestLog::Requests)};
};
template <>
struct Describe<Testing::LoggedRequest> {
    using R = Testing::LoggedRequest;
    static constexpr auto Members =
        std::tuple{Field("Listener", &R::Listener), Field("Connection", &R::Connection), Field("Sni", &R::Sni),
                   Field("Resumed", &R::Resumed), Field("Tls", &R::Tls),   Field("Method", &R::Method),     Field("Target", &R::Target),         Field("Path", &R::Path),
                   Field("Query", &R::Query),       Field("Headers", &R::Headers),       Field("Body", &R::Body)};
};
}  // namespace Veridane::Core::Json

namespace Veridane::Testing {

namespace {

#ifdef _WIN32
// Under Wine the stand-in is a Linux program: its paths are Unix paths, reached here by Z:.
std::string HostPath(const std::string& unixPath) { return "Z:" + unixPath; }

void Launch(const std::vector<std::string>& args) {
    std::vector<std::string> quoted;
    // Only arguments containing a space are wrapped in quotes, because _spawnv joins the arguments
    // into one command line.
    for (const auto& a : args) quoted.push_back(a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
    std::vector<const char*> argv;
    for (const auto& a : quoted) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (_spawnv(_P_NOWAIT, HostPath(args[0]).c_str(), argv.data()) == -1)
        throw std::runtime_error("could not start the stand-in");
}
#else
std::string HostPath(const std::string& unixPath) { return unixPath; }

void Launch(const std::vector<std::string>& args) {
    // OpenSSL trusts the test CA through SSL_CERT_FILE; CTest sets it, a run by hand may not
    // (or may carry the system's bundle there).
    setenv("SSL_CERT_FILE", VD_TEST_CERTS "/ca.pem", 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start the stand-in");
    // The stand-in exits on its own when told to or when this process is gone; reap it then.
    std::thread([pid] {
        int status;
        waitpid(pid, &status, 0);
    }).detach();
}
#endif

// The whole number a flat answer of the stand-in gives under that name.
int NumberOf(const std::string& json, const std::string& name) {
    // The closing quote in the key keeps "http" from matching "https". For example, in
    // {"https":8443,"http": 8080} the search for "http" finds only the second key.
    auto at = json.find("\"" + name + "\":");
    if (at == std::string::npos) throw std::runtime_error("the stand-in's answer has no " + name + ": " + json);
    // Skips the quote, the name, the quote and the colon; stoi then skips any space. For "http"
    // found at 15, parsing starts at 15 + 4 + 3 = 22. A value that is not a number makes stoi
    // throw.
    return std::stoi(json.substr(at + name.size() + 3));
}

class StandInEnvironment : public ::testing::Environment {
public:
    void TearDown() override { StandIn::Get().Stop(); }
};

// Registering during static initialization lets gtest run TearDown once, after the last test;
// gtest takes ownership of the object.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

Http::HttpClientOptions ControlOptions() {
    Http::HttpClientOptions options;
    options.UseSystemProxy = false;
    options.RequestTimeout = std::chrono::seconds(30);
    return options;
}

}  // namespace

std::optional<std::string> LoggedRequest::Header(std::string_view name) const {
    for (const auto& field : Headers)
        if (field.size() == 2 && Base::Utf8::EqualsIgnoreCaseAscii(field[0], name)) return field[1];
    return std::nullopt;
}

StandIn& StandIn::Get() {
    // Built on the first call; the language makes that initialization happen once even when
    // threads race.
    static StandIn instance;
    return instance;
}

StandIn::StandIn() : control_(ControlOptions()) {
    std::random_device random;
    // A random name keeps test programs that run at the same time from reading each other's ready
    // file.
    std::string ready = std::string(VD_TEST_RUN_DIR) + "/standin-" + std::to_string(random()) + ".json";
    Launch({VD_PYTHON3, VD_STANDIN_DIR "/standin.py", "--certs", VD_TEST_CERTS, "--ready-file", ready});
    std::string text;
    // Polls every 50 ms, 400 times, for 20 s in all. An existing but still empty file keeps the
    // loop going.
    for (int i = 0; i < 400 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Os::Files::Exists(HostPath(ready))) text = Os::Files::ReadAll(HostPath(ready));
    }
    if (text.empty()) throw std::runtime_error("the stand-in did not start within 20 s");
    // Deleted once read, so the run folder does not collect one file per program.
    Os::Files::Delete(HostPath(ready));
    Https = static_cast<std::uint16_t>(NumberOf(text, "https"));
    Http = static_cast<std::uint16_t>(NumberOf(text, "http"));
    Untrusted = static_cast<std::uint16_t>(NumberOf(text, "untrusted"));
    Proxy = static_cast<std::uint16_t>(NumberOf(text, "proxy"));
    Blackhole = static_cast<std::uint16_t>(NumberOf(text, "blackhole"));
    // Set only after every port has been read, so if the constructor throws, Stop has nothing to
    // shut down.
    running_ = true;
}

std::string StandIn::HttpsUrl(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(Https) + std::string(path);
}

std::string StandIn::HttpUrl(std::string_view path, std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(Http) + std::string(path);
}

std::string StandIn::Control(std::string_view path, std::string_view body) {
    Http::HttpRequest request;
    request.Method = "POST";
    request.Url = HttpUrl(path);
    request.Body = std::string(body);
    auto result = control_.Send(request);
    if (!result.Ok() || result.Value->Status != 200)
        throw std::runtime_error("stand-in control " + std::string(path) + " failed: " + result.Error.Message);
    // The answer body is returned for callers such as Held and Requests to parse.
    return result.Value->Body;
}

void StandIn::Reset() { Control("/__control/reset", "{}"); }

void StandIn::Script(std::string_view json) { Control("/__control/script", json); }

void StandIn::SetState(std::string_view json) { Control("/__control/state", json); }

namespace {
// Hold names are the tests' own identifiers; the JSON needs no escaping for them.
std::string HoldBody(std::string_view name) { return "{\"hold\":\"" + std::string(name) + "\"}"; }
}  // namespace

int StandIn::Held(std::string_view name) {
    return NumberOf(Control("/__control/held", HoldBody(name)), "waiting");
}

bool StandIn::WaitHeld(std::string_view name, int count, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Asks before checking the time, so a count already reached returns true even with a zero
    // limit; otherwise it polls every 20 ms.
    while (Held(name) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void StandIn::Release(std::string_view name) { Control("/__control/release", HoldBody(name)); }

std::vector<LoggedRequest> StandIn::Requests() {
    // The answer is decoded in wire form into RequestLog; a missing or unreadable log throws with
    // the decoder's message.
    auto decoded = Core::Json::Decode<RequestLog>(Control("/__control/requests", "{}"), Base::Json::Form::Wire);
    if (!decoded.Value) throw std::runtime_error("the stand-in's request log did not read: " + decoded.Error.value_or(""));
    return decoded.Value->Requests;
}

void StandIn::Stop() {
    // Cleared first, so repeated calls, such as a test's own Stop followed by TearDown, send the
    // shutdown only once.
    if (!running_) return;
    running_ = false;
    Http::HttpRequest request;
    request.Method = "POST";
    request.Url = HttpUrl("/__control/shutdown");
    [[maybe_unused]] auto ignored = control_.Send(request);
}

Os::ConnectResult ConnectToLoopback(const std::string&, std::uint16_t port, const Base::Deadline& deadline) {
    return Os::Tcp::Connect("127.0.0.1", port, deadline);
}

bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports wine_get_version, so finding it means the program runs under Wine.
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}  // namespace Veridane::Testing
