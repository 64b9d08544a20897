#!/usr/bin/env bash
# Builds and runs the agent's benchmarks and prints their figures:
#   1. "status" round trips over the real pipe under Wine, against the agent and an echo server
#   2. the memory of a linked agent over 100 cycles (native, simulated platform, stand-in)
#   3. the instructions of one cycle of a linked agent (native, under callgrind)
# Build folders: VD_BENCH_NATIVE_DIR (default build/native) and VD_BENCH_WINDOWS_DIR (default
# build/windows), configured from their presets when missing.
# Times depend on the machine's load; the load average is printed with them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
native=${VD_BENCH_NATIVE_DIR:-build/native}
windows=${VD_BENCH_WINDOWS_DIR:-build/windows}
work=$(mktemp -d "${TMPDIR:-/tmp}/vd-agent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

build() {
  local preset=$1 dir=$2
  shift 2
  if ! { [ -f "$dir/build.ninja" ] || cmake --preset "$preset" -B "$dir"; } >"$work/build.log" 2>&1 ||
    ! cmake --build "$dir" -j4 --target "$@" >>"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
  fi
}

build native "$native" AgentMemoryBench AgentCycleCallgrind
build windows "$windows" AgentPipeBench

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

echo
echo "== 1. status round trips over the pipe, under Wine"
scripts/wine-run "$windows/bench/windows/AgentPipeBench.exe" </dev/null

echo
echo "== 2. memory of a linked agent over 100 cycles"
echo "-- glibc's allocator as the agent runs with it"
"$native/bench/AgentMemoryBench"
echo "-- without glibc's per-thread caches, so that the heap in use counts live blocks only"
GLIBC_TUNABLES=glibc.malloc.tcache_count=0 "$native/bench/AgentMemoryBench"

echo
echo "== 3. instructions of one cycle of a linked agent, under callgrind"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
  "$native/bench/AgentCycleCallgrind" 2>"$work/valgrind.log" || { cat "$work/valgrind.log" >&2; exit 1; }
total=$(sed -n "s/^totals: *//p" "$work/callgrind.out")
handshake=$(callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$work/callgrind.out" 2>/dev/null |
  awk '!found && /Platform::Tls::Handshake\(/ { gsub(",", "", $1); print $1; found = 1 }')
printf 'one cycle: %s instructions (Ir)\n' "$total"
[ -z "$handshake" ] ||
  printf '  of which the TLS handshake of its heartbeat connection: %s (%d%%)\n' \
    "$handshake" $((handshake * 100 / total))
