#!/usr/bin/env python3
"""The console agent as scripts/run shows it: linked by code against the local stand-in
service, with its log lines and its status after each cycle, until Ctrl+C, which stops the
agent through its own stop before its Wine session is ended.

In a network namespace of its own (tests/e2e/isolated.sh, which sets VD_E2E_OWN_DNS), the
stand-in is also the service's resolver, so the agent's protection check passes; after a few
cycles the run shows the network's lookups no longer reaching that resolver, then reaching it
again."""

import argparse
import json
import os
import signal
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from e2e import Failure, Work, add_wired_adapters, pipe, wait_for, windows_path  # noqa: E402

CODE = "ABCD-2345"  # the stand-in's enrollment code, as a user types it from the device page
# Cycles every 15 s (the shortest wait the agent keeps) so that there is something to watch.
POLICY = {"version": 1, "device": {"id": "device-1", "name": "Test PC", "platform": "windows"},
          "ownerName": "Test Owner", "monitoring": True, "monitoringOff": False, "pollSeconds": 15}
DNS_FAILING = ("DNS lookups are failing on this network. Websites may not load until it is trusted or monitoring "
               "is turned off.")
# How many cycles in a row protection reads as a step wants before the run takes the next one:
# two for a user to watch, one for the test (--quick).
SHOWN_FOR, SHOWN_FOR_QUICK = 2, 1
# With --quick every cycle follows a settled check, so a step that takes more cycles than this has failed.
QUICK_CYCLES = SHOWN_FOR_QUICK + 2


class LogTail:
    """Prints the lines the agent adds to its log."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""

    def show(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        if len(data) == 0 and os.path.getsize(self.path) < self.offset:
            self.offset = 0  # the log rotated
            return
        self.offset += len(data)
        *lines, self.rest = (self.rest + data).split(b"\r\n")
        for line in lines:
            print("  log     " + line.decode("utf-8", "replace").lstrip("\ufeff"), flush=True)


def describe(status):
    network = status.get("network")
    parts = ["state " + status["state"]]
    if status.get("deviceName"):
        parts.append("device " + status["deviceName"])
    protection = status["protection"]
    if status.get("protectionDetail"):
        protection += " (" + status["protectionDetail"] + ")"
    parts.append("protection " + protection)
    if network:
        parts.append("network %s, %s%s" % (network["label"], network["kind"], ", trusted" if network["trusted"] else ""))
    else:
        parts.append("network not read yet")
    if not status["serverReachable"]:
        parts.append("service not reachable")
    return "  status  " + "; ".join(parts)


class Change:
    """The change a user meets, through the product's own paths: the stand-in's resolver stops
    answering (the network's lookups no longer reach the service's resolver) and "Check now" is
    pressed, as the tray's button sends it over the pipe; later the resolver answers again."""

    # What protection must read for a few cycles, then what is shown next (None: the end).
    STEPS = [(("verified", None), True, "Now this network's lookups no longer reach the service's resolver (it stops "
              "answering them), and \"Check now\" is pressed (\"check\" over the pipe)."),
             (("unverified", DNS_FAILING), False, "Now the lookups reach the service's resolver again, and \"Check "
              "now\" is pressed once more."),
             (("verified", None), None, None)]

    def __init__(self, work, ask, quick):
        self.work, self.ask, self.quick = work, ask, quick
        self.shown_for = SHOWN_FOR_QUICK if quick else SHOWN_FOR
        self.step, self.seen, self.cycles = 0, 0, 0

    def after_cycle(self, status):
        """Takes the next step once the status has read as wanted for long enough; True once the
        last step has been reached."""
        wanted, refused, line = self.STEPS[self.step]
        last = line is None
        self.cycles += 1
        self.seen = self.seen + 1 if (status["protection"], status.get("protectionDetail")) == wanted else 0
        if last and self.seen:
            return True
        if self.quick and self.cycles > QUICK_CYCLES:
            raise Failure("protection did not read %s within %d cycles" % (wanted[0], QUICK_CYCLES))
        if not last and self.seen >= self.shown_for:
            print("\n" + line, flush=True)
            self.work.control("/__control/state", {"dnsRefused": refused})
            reply = self.ask('{"command":"check"}')
            print("  reply   " + (reply["status"]["protection"] if reply["ok"] else reply.get("message", "refused"))
                  + "\n", flush=True)
            self.step, self.seen, self.cycles = self.step + 1, 0, 0
        return False


def agent_processes(work):
    """The agent's Wine processes in this run's prefix (the first argument of each names the
    program it runs)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                program = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if program.endswith(b"Veridane.exe") and ("WINEPREFIX=" + work.prefix).encode() in environment:
            found.append(int(pid))
    return found


def stop_agent(work, log):
    """Stops the agent the way Ctrl+C in its console does, so that it runs its own stop and logs
    "Agent stopped": Wine turns SIGINT into Ctrl+C for a program a Windows program started (the
    agent runs under cmd for that). A Ctrl+C at the terminal has sent it already; once more does
    no harm."""
    for pid in agent_processes(work):
        try:
            os.kill(pid, signal.SIGINT)
        except OSError:
            pass
    try:
        wait_for("the agent to stop", lambda: not agent_processes(work), seconds=20, step=0.2)
    except Failure:
        print("The agent did not stop within 20 s; its Wine session is ended.", flush=True)
    log.show()


def main(exe, client, extra, quick):
    own_dns = bool(os.environ.get("VD_E2E_OWN_DNS"))
    data = tempfile.mkdtemp(prefix="veridane-run-")
    log = LogTail(os.path.join(data, "logs", "agent.log"))
    print("Preparing a Wine prefix and the local stand-in service...", flush=True)
    work = Work()
    try:
        if own_dns:
            add_wired_adapters()
            # Its resolver (resolv.conf asks 127.0.0.1) is the stand-in's, which tells the check
            # endpoint which names it answered; the check address enrollment hands out is the stand-in's.
            work.start_standin(dns_port=53)
            work.control("/__control/state", {"policy": POLICY, "checkByLookup": True,
                                              "enrollment": {"checkUrl": work.base_url}})
        else:
            work.start_standin()
            work.control("/__control/state", {"policy": POLICY})
        print("The local stand-in service (tests/stand-in) is this machine's Veridane service for this run, at "
              + work.base_url + "; nothing is sent to any other service.")
        if own_dns:
            print("The agent runs in a network namespace of its own (loopback and a pair of wired adapters that lead "
                  "nowhere), whose resolver is the stand-in's: the check endpoint says \"protected\" only for a name "
                  "whose lookup reached it.")
        print("Console agent: dry run (no Windows setting is changed); data directory " + data + "\n", flush=True)
        work.start(["cmd", "/c", windows_path(os.path.abspath(exe)), "--agent", "--dry-run"] + extra, name="agent",
                   env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})

        def ask(request='{"command":"status"}'):
            line = pipe(work, client, request)
            return json.loads(line) if line else None

        wait_for("the agent to start", lambda: os.path.exists(log.path) and os.path.getsize(log.path) > 0, seconds=60)
        log.show()
        print(describe(ask()["status"]))
        print("\nLinking with the code %s over the pipe (\"link.code\")..." % CODE, flush=True)
        reply = ask(json.dumps({"command": "link.code", "code": CODE}))
        print("  reply   " + ("linked" if reply["ok"] else reply.get("message", "refused")), flush=True)
        log.show()

        print("\nEach cycle: the agent's new log lines, then its status. Ctrl+C stops.\n", flush=True)
        change = Change(work, ask, quick) if own_dns else None
        beats = 0
        while True:
            time.sleep(1)
            log.show()
            count = len(work.requests("/api/device/heartbeat"))
            if count > beats:
                beats = count
                time.sleep(1.5)  # the rest of the cycle after its heartbeat
                log.show()
                status = ask()["status"]
                print(describe(status), flush=True)
                if change and change.after_cycle(status) and quick:
                    print("\nProtection reads \"verified\" again: the run ends.", flush=True)
                    return 0
                if quick:
                    # The next cycle at once, but only after the check under way has ended, so that
                    # its status shows the check's result.
                    wait_for("the protection check to end",
                             lambda: ask()["status"]["protection"] in ("verified", "unverified", "trusted"),
                             seconds=120, step=0.5)
                    ask('{"command":"refresh"}')
    except KeyboardInterrupt:
        print("\nStopping the agent and the stand-in.", flush=True)
        return 0
    except Failure as failure:
        print("The run failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        stop_agent(work, log)
        work.close()
        print("The agent's data directory (config.json, logs) stays at " + data)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="for the test: each cycle is started as soon as the check before it has ended, and "
                             "the run ends once protection reads \"verified\" again after the change")
    parser.add_argument("exe", help="Veridane.exe")
    parser.add_argument("client", help="PipeClient.exe")
    parser.add_argument("agent_args", nargs=argparse.REMAINDER, help="more arguments for the agent")
    args = parser.parse_args()
    if args.quick and not os.environ.get("VD_E2E_OWN_DNS"):
        parser.error("--quick shows the change, which needs a network namespace of its own (tests/e2e/isolated.sh)")
    sys.exit(main(args.exe, args.client, args.agent_args, args.quick))
