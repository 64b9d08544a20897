// A service executable for the Windows tests: ServiceHost hosts an agent that serves the pipe
// with echoed commands and writes what the host asked of it, with the service's status at
// that moment, to a journal file. With "hold" the agent keeps a thread in a wait that never ends
// and waits for it when it is destroyed, as an agent does for a call it cannot cut short.
#include <windows.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Log.h"
#include "os/windows/Unique.h"
#include "platform/ServiceHost.h"
#include "tests/unit/platform/PipeTestServer.h"

namespace {

using namespace Veridane;

class JournalingAgent final : public Platform::HostedAgent {
public:
    JournalingAgent(std::string journal, bool hold) : journal_(std::move(journal)), hold_(hold) {}
    ~JournalingAgent() override {
        if (held_.joinable()) held_.join();
    }

    void Start() override {
        Write("start " + Status());
        server_ = std::make_unique<Testing::PipeTestServer>(Testing::EchoCommand);
        if (hold_) held_ = std::thread([this] { ::WaitForSingleObject(never_.get(), INFINITE); });
    }
    void Stop() override {
        server_.reset();
        Write("stop " + Status());
    }
    void Nudge(std::string_view reason) noexcept override { Write("nudge " + std::string(reason)); }

private:
    // The status the service control manager holds for the service right now.
    static std::string Status() {
        Os::Windows::UniqueService manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        Os::Windows::UniqueService service(
            manager ? ::OpenServiceW(manager.get(), L"Veridane", SERVICE_QUERY_STATUS) : nullptr);
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                                                sizeof(s), &needed)) {
            return "unknown";
        }
        return "state=" + std::to_string(s.dwCurrentState) + " checkpoint=" + std::to_string(s.dwCheckPoint) +
               " waithint=" + std::to_string(s.dwWaitHint) + " controls=" + std::to_string(s.dwControlsAccepted);
    }

    void Write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::ofstream(journal_, std::ios::app) << line << "\n";
    }

    std::string journal_;
    const bool hold_;
    std::mutex mutex_;
    std::unique_ptr<Testing::PipeTestServer> server_;
    Os::Windows::UniqueHandle never_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread held_;
};

}  // namespace

// Arguments: the journal file, the log file, and "hold" or nothing.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string journal = argv[1];
    bool hold = argc > 3 && std::string(argv[3]) == "hold";
    Core::Log::Init(argv[2]);
    return Platform::ServiceHost::Run([journal, hold] { return std::make_unique<JournalingAgent>(journal, hold); });
}
