#pragma once
// A linked agent on the simulated platform against the stand-in service, set up exactly as the
// agent tests set theirs up (one wired adapter on the default route), for benchmarks that drive
// its cycles directly.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/Clock.h"
#include "tests/unit/agent/AgentFixture.h"

namespace Veridane::Bench {

namespace Detail {

// The stand-in needs its certificates before the fixture starts it.
struct Certificates {
    Certificates() {
        std::string command = VD_STANDIN_DIR "/make-certs.sh " VD_TEST_CERTS;
        if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the stand-in's certificates");
    }
};

}  // namespace Detail

class AgentRig : private Detail::Certificates, public Agent::Testing::AgentTest {
public:
    AgentRig() {
        OneEthernet();
        agent_ = MakeAgent();
        agent_->Config.Set(Linked());
    }
    ~AgentRig() override {
        agent_.reset();
        Testing::StandIn::Get().Stop();
    }

    void Cycle() { agent_->Cycle(stop_.get_token()); }

    // Waits for a protection check that a cycle started to end, so that its thread's work falls
    // in no measurement. The check moves the next check's time forward first and leaves
    // "checking" last.
    void SettleChecks() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (agent_->NextVerify.Get() > Os::Clock::UtcNow() && agent_->Protection.Get() != "checking") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    Agent::MonitorAgent& Monitor() { return *agent_; }

private:
    void TestBody() override {}

    std::unique_ptr<Agent::MonitorAgent> agent_;
};

}  // namespace Veridane::Bench
