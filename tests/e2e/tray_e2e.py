#!/usr/bin/env python3
"""The tray under Wine on a desktop of its own, against the real console agent and the stand-in:
a second start hands over to the running tray (shown, or left as it was with "--tray"), and the
app watcher records a monitored program that is really in front, whose session the agent
spools and uploads."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Display, Failure, Work, check, wait_for, windows_path  # noqa: E402

HIDDEN = "windows=1 visible=0"
SHOWN = "windows=1 visible=1"


def window_state(work, tool):
    return work.wine([tool], check=False).stdout.strip()


def start_agent(work, data):
    return work.start([work.exe, "--agent", "--dry-run"], name="agent-%d" % time.monotonic_ns(),
                      env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})


def hand_over(work, tool):
    first = work.start([work.exe, "--tray", "--dev-agent"], name="tray")
    wait_for("the hidden tray's window", lambda: window_state(work, tool) == HIDDEN, seconds=60)
    for args, expected in [(["--tray"], HIDDEN), ([], SHOWN), (["--tray"], SHOWN), (["--show"], SHOWN)]:
        second = work.start([work.exe] + args, name="second")
        code = second.wait(timeout=60)
        check(code == 0, "a second start %s ended with %d" % (args, code))
        check(first.poll() is None, "the first tray ended after a second start %s" % args)
        if expected == SHOWN:
            wait_for("the tray shown after %s" % args, lambda: window_state(work, tool) == SHOWN, seconds=30)
        else:
            # The running tray gets nothing to wait for; give a message posted by mistake time to arrive.
            time.sleep(2)
        state = window_state(work, tool)
        check(state == expected, "after a second start %s: %s, expected %s" % (args, state, expected))
    return first


def spooled(data, app, open_):
    try:
        with open(os.path.join(data, "app-activity.json"), encoding="utf-8-sig") as f:
            sessions = json.load(f).get("Sessions") or []
    except (OSError, ValueError):
        return None
    return [s for s in sessions if s and s.get("App") == app and s.get("Open") is open_]


def watch(work, display, data, agent):
    display.keep_moving_mouse()
    work.start(["notepad"], name="notepad")
    # The tray reports at once and then every 30 s; the open session shows up in the spool.
    session = wait_for("notepad's open session in the agent's spool", lambda: spooled(data, "notepad.exe", True),
                       seconds=90)[0]
    # Another monitored program in front ends notepad's session; the next report carries it closed.
    work.start(["regedit"], name="regedit")
    closed = wait_for("notepad's session closed in the spool", lambda: spooled(data, "notepad.exe", False),
                      seconds=90)[0]
    check(closed["Id"] == session["Id"], "the closed session is not the one reported open")

    # The agent uploads ready sessions in its first cycle: a fresh start sends this one.
    agent.kill()
    agent.wait()
    start_agent(work, data)

    def uploaded():
        for request in work.requests("/api/device/app-sessions"):
            for upload in json.loads(request["body"]).get("sessions") or []:
                if upload.get("eventId") == closed["Id"]:
                    return upload
        return None
    upload = wait_for("the uploaded session", uploaded, seconds=90)
    check(upload["appIdentifier"] == "notepad.exe", "uploaded %s" % upload)
    check(upload["startedAt"] < upload["endedAt"], "uploaded %s" % upload)


def main(exe, tool):
    display = Display()
    work = Work(env=display.env())
    work.exe = exe
    try:
        display.use_wine_desktop(work)
        work.start_standin()
        work.control("/__control/state", {"monitoredApps": {
            "version": 1, "monitoring": True, "pollSeconds": 300,
            "apps": [{"identifier": "Notepad.exe"}, {"identifier": "regedit.exe"}]}})
        data = os.path.join(work.dir, "data")
        os.makedirs(data)
        config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                  "DohUrl": "https://dns.veridane.test/dns-query/testtoken1234", "CheckUrl": work.base_url,
                  "MonitoringEnabled": True, "Schema": 2}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(config, f)
        agent = start_agent(work, data)
        # The tray learns the list from the agent, which fetches it in its first cycle.
        wait_for("the agent's list of monitored apps", lambda: work.requests("/api/device/monitored-apps"), seconds=60)
        hand_over(work, tool)
        watch(work, display, data, agent)
        # The tray logs into the user's local application data, never into the data directory.
        logs = [os.path.join(top, "app.log") for top, _, files in os.walk(os.path.join(work.prefix, "drive_c", "users"))
                if top.endswith(os.path.join("AppData", "Local", "Veridane")) and "app.log" in files]
        check(len(logs) == 1, "app.log: %s" % logs)
        text = open(logs[0], encoding="utf-8-sig", newline="").read()
        check(" info  Recording 2 monitored apps\r\n" in text, "the tray logged no watch list:\n" + text)
        check(not os.path.exists(os.path.join(data, "logs", "app.log")), "the tray logged into the data directory")
        print("tray e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        print("work folder:", work.dir)
        return 1
    finally:
        work.close()
        display.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
