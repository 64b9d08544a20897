// Sends one line to the agent's pipe and prints the reply line; exit 2 when no reply came.
// The end-to-end tests talk to the real agent under Wine through it.
#include <cstdio>
#include <string>

#include "platform/Pipe.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: PipeClient LINE\n");
        return 64;
    }
    using namespace Veridane;
    auto deadline = Base::Deadline::After(std::chrono::seconds(20));
    auto client = Platform::Pipe::Connect(deadline);
    if (!client.End) {
        std::fprintf(stderr, "no pipe: %s\n", client.Error ? client.Error->what() : "?");
        return 3;
    }
    if (auto failed = Platform::Pipe::WriteLine(*client.End, argv[1], deadline)) {
        std::fprintf(stderr, "write failed: %s\n", failed->what());
        return 3;
    }
    auto reply = Platform::Pipe::ReadLine(*client.End, deadline);
    if (!reply.Text) return 2;
    std::fwrite(reply.Text->data(), 1, reply.Text->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
