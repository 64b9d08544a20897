// A pipe server that answers every request with the next line of a file, in turn, and notes
// each request line in a log. It stands in for the agent where Wine cannot bring the real one
// to a state (a trusted network needs the gateway's hardware address, which Wine does not
// resolve), and drives the tray quickly for the benchmarks. The tray accepts it with
// "--dev-agent". A reply line may start with a delay in milliseconds and a blank.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pipe.h"

namespace {

std::vector<std::string> Lines(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: StatusServer REPLIES LOG\n");
        return 64;
    }
    using namespace Veridane;
    std::size_t next = 0;
    bool first = true;
    for (;;) {
        auto created = Platform::Pipe::CreateServer(first);
        if (!created.End) {
            std::fprintf(stderr, "no pipe: %s\n", created.Error ? created.Error->what() : "?");
            return 3;
        }
        first = false;
        if (created.End->WaitForClient(Base::Deadline())) continue;
        auto limit = Base::Deadline::After(std::chrono::seconds(30));
        auto request = Platform::Pipe::ReadLine(*created.End, limit);
        if (!request.Text) continue;
        {
            std::ofstream log(argv[2], std::ios::binary | std::ios::app);
            log << *request.Text << '\n';
        }
        // Read again for every request, so that a test can change the answers as it goes.
        std::vector<std::string> replies = Lines(argv[1]);
        if (replies.empty()) continue;
        std::string reply = replies[next++ % replies.size()];
        if (auto blank = reply.find(' '); blank != std::string::npos && reply[0] != '{') {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(reply.substr(0, blank))));
            reply = reply.substr(blank + 1);
        }
        if (Platform::Pipe::WriteLine(*created.End, reply, limit)) continue;
        (void)created.End->Drain(limit);
    }
}
