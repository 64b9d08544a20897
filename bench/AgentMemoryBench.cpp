// Memory of a linked agent cycling on the simulated platform against the stand-in: resident set
// size (from /proc/self/statm) and the heap in use (malloc's own count, finer than pages),
// after warm-up cycles and again after 100 more. Goal: no growth.
// glibc counts the chunks its per-thread caches hold as in use, and those caches fill over some
// hundreds of cycles; run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 for the exact live
// heap, as bench/run does.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench/AgentRig.h"
#include "bench/BenchTable.h"

namespace {

constexpr int WarmUpCycles = 10;
constexpr int MeasuredCycles = 100;

struct Reading {
    long ResidentKiB = 0;
    long HeapBytes = 0;
};

Reading Read() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {resident * (sysconf(_SC_PAGESIZE) / 1024), static_cast<long>(mallinfo2().uordblks)};
}

void Print(const char* when, const Reading& reading) {
    std::printf("%-24s resident %8ld KiB   heap in use %10ld bytes\n", when, reading.ResidentKiB, reading.HeapBytes);
}

}  // namespace

int main() {
    Veridane::Bench::AgentRig rig;
    Print("before the first cycle", Read());
    for (int i = 0; i < WarmUpCycles; ++i) rig.Cycle();
    rig.SettleChecks();
    Reading start = Read();
    Print("after warm-up", start);
    for (int i = 1; i <= MeasuredCycles; ++i) {
        rig.Cycle();
        if (i % 25 == 0) {
            char when[32];
            std::snprintf(when, sizeof when, "after %d cycles", i);
            Print(when, Read());
        }
    }
    Reading end = Read();
    std::printf("growth over %d cycles: resident %+ld KiB, heap in use %+ld bytes\n", MeasuredCycles,
                end.ResidentKiB - start.ResidentKiB, end.HeapBytes - start.HeapBytes);
    char growth[64];
    std::snprintf(growth, sizeof growth, "%+ld KiB", end.HeapBytes / 1024 - start.HeapBytes / 1024);
    Veridane::Bench::Row("heap in use, growth over 100 cycles (native)", growth, "-", "-", "no growth");
    return 0;
}
