// One cycle of a linked agent on the simulated platform against the stand-in, counted in
// instructions: run under valgrind --tool=callgrind --instr-atstart=no, which counts only
// between the start and stop marks below (bench/run-agent-benchmarks.sh does this). The
// measured cycle follows warm-up cycles, so it is the steady cycle of a running agent: a
// heartbeat over a new TLS connection, DNS placement that finds nothing to change, the status.
// Outside valgrind the marks do nothing and the program just runs the cycles.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "bench/AgentRig.h"

namespace {

constexpr int WarmUpCycles = 3;

}  // namespace

int main() {
    Veridane::Bench::AgentRig rig;
    for (int i = 0; i < WarmUpCycles; ++i) rig.Cycle();
    rig.SettleChecks();
    CALLGRIND_START_INSTRUMENTATION;
    rig.Cycle();
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("measured one cycle after %d warm-up cycles%s\n", WarmUpCycles,
                RUNNING_ON_VALGRIND ? "" : " (not under valgrind: nothing counted)");
    return 0;
}
