#!/usr/bin/env python3
"""The console agent as scripts/run shows it: linked by code against the local stand-in
service, with its log lines and its status after each cycle, until Ctrl+C."""

import json
import os
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from e2e import Failure, Work, pipe, wait_for, windows_path  # noqa: E402

CODE = "ABCD-2345"  # the stand-in's enrollment code, as a user types it from the device page
# Cycles every 15 s (the shortest wait the agent keeps) so that there is something to watch.
POLICY = {"version": 1, "device": {"id": "device-1", "name": "Test PC", "platform": "windows"},
          "ownerName": "Test Owner", "monitoring": True, "monitoringOff": False, "pollSeconds": 15}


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


def main(exe, client, extra):
    data = tempfile.mkdtemp(prefix="veridane-run-")
    log = LogTail(os.path.join(data, "logs", "agent.log"))
    print("Preparing a Wine prefix and the local stand-in service...", flush=True)
    work = Work()
    try:
        work.start_standin()
        work.control("/__control/state", {"policy": POLICY})
        print("The local stand-in service (tests/stand-in) is this machine's Veridane service for this run, at "
              + work.base_url + "; nothing is sent to any other service.")
        print("Console agent: dry run (no Windows setting is changed); data directory " + data + "\n", flush=True)
        work.start([exe, "--agent", "--dry-run"] + extra, name="agent",
                   env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})

        def status(request='{"command":"status"}'):
            line = pipe(work, client, request)
            return json.loads(line) if line else None

        wait_for("the agent to start", lambda: os.path.exists(log.path) and os.path.getsize(log.path) > 0, seconds=60)
        log.show()
        print(describe(status()["status"]))
        print("\nLinking with the code %s over the pipe (\"link.code\")..." % CODE, flush=True)
        reply = status(json.dumps({"command": "link.code", "code": CODE}))
        print("  reply   " + ("linked" if reply["ok"] else reply.get("message", "refused")), flush=True)
        log.show()

        print("\nEach cycle: the agent's new log lines, then its status. Ctrl+C stops.\n", flush=True)
        beats = 0
        while True:
            time.sleep(1)
            log.show()
            count = len(work.requests("/api/device/heartbeat"))
            if count > beats:
                beats = count
                time.sleep(1.5)  # the rest of the cycle after its heartbeat
                log.show()
                print(describe(status()["status"]), flush=True)
    except KeyboardInterrupt:
        print("\nStopping the agent and the stand-in.", flush=True)
        return 0
    except Failure as failure:
        print("The run failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        work.close()
        log.show()
        print("The agent's data directory (config.json, logs) stays at " + data)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
