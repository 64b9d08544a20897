#include "tests/unit/agent-pipe/ClientFlood.h"

// The clients of another process: threads of this one, whose connections the simulated pipe
// gives a process id of their own.
#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/Pipe.h"
#include "platform/simulated/SimulatedPipe.h"

namespace Veridane::Testing {

namespace {

std::atomic<std::uint32_t> nextProcess{4242};

}  // namespace

struct ClientFlood::Clients {
    std::uint32_t Process = nextProcess++;
    std::stop_source Stop;
    std::vector<std::thread> Threads;
};

ClientFlood::ClientFlood(int threads, const std::string& line, Then then, int rounds)
    : clients_(std::make_unique<Clients>()) {
    for (int i = 0; i < threads; ++i) {
        clients_->Threads.emplace_back([this, line, then, rounds, process = clients_->Process,
                                        stop = clients_->Stop.get_token()] {
            Platform::Simulated::SimulatedPipe::SetClientProcessIdOfThisThread(process);
            for (int round = 0; (rounds == 0 || round < rounds) && !stop.stop_requested(); ++round) {
                Base::Deadline deadline(stop, std::chrono::seconds(120));
                auto client = Platform::Pipe::Connect(deadline);
                if (!client.End || Platform::Pipe::WriteLine(*client.End, line, deadline)) continue;
                if (then == Then::WaitForReply) (void)Platform::Pipe::ReadLine(*client.End, deadline);
            }
        });
    }
}

ClientFlood::~ClientFlood() {
    clients_->Stop.request_stop();
    Wait();
}

void ClientFlood::Wait() {
    for (auto& thread : clients_->Threads)
        if (thread.joinable()) thread.join();
}

std::uint32_t ClientFlood::Process() const { return clients_->Process; }

// The simulated pipe's own, for a thread that plays no process.
std::uint32_t OwnClientProcess() { return 0; }

}  // namespace Veridane::Testing
