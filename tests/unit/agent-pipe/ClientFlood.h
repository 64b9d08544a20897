#pragma once
// Clients of another process that send one line to the agent pipe again and again, each on a
// thread of its own, then wait for the reply or let go at once: under Wine a process of its own
// (tests/e2e/tools/PipeFlood.exe, plain Win32 clients); natively threads of this process that the simulated pipe
// reports as another process.
#include <cstdint>
#include <memory>
#include <string>

namespace Veridane::Testing {

class ClientFlood {
public:
    enum class Then { WaitForReply, LeaveAtOnce };

    // `rounds` exchanges on each of `threads` clients; 0: until the flood is stopped.
    ClientFlood(int threads, const std::string& line, Then then, int rounds = 0);
    // Stops the flood, ending every client, and waits for it.
    ~ClientFlood();
    ClientFlood(const ClientFlood&) = delete;
    ClientFlood& operator=(const ClientFlood&) = delete;

    // Until every round is done.
    void Wait();
    std::uint32_t Process() const;

private:
    struct Clients;
    std::unique_ptr<Clients> clients_;
};

// The process id the pipe gives the clients of this test's own threads.
std::uint32_t OwnClientProcess();

}  // namespace Veridane::Testing
