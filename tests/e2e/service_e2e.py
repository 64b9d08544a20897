#!/usr/bin/env python3
"""Veridane.exe as a Windows service under Wine's service manager: installed, started, serving
the pipe, caching the policy, stopped."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Failure, Work, check, pipe, prefix_processes, wait_for, windows_path  # noqa: E402


def main(exe, client):
    work = Work()
    try:
        work.start_standin()
        work.wine(["reg", "add", "HKLM\\SOFTWARE\\Veridane", "/v", "BaseUrl", "/t", "REG_SZ", "/d",
                   work.base_url + "/", "/f"])
        data = os.path.join(work.prefix, "drive_c", "ProgramData", "Veridane")
        os.makedirs(data, exist_ok=True)
        config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                  "DohUrl": "https://dns.veridane.test/dns-query/testtoken1234", "Schema": 2}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(config, f)
        log = os.path.join(data, "logs", "agent.log")

        work.keep_services()
        work.wine(["sc", "create", "Veridane", "binpath=", '"%s" --service' % windows_path(exe)])
        work.wine(["sc", "start", "Veridane"])
        started = " info  Agent 1.0.1 started: linked as Test PC, monitoring on\r\n"
        wait_for("the service's start line", lambda: os.path.exists(log) and started in open(log, newline="").read(),
                 seconds=60)
        query = work.wine(["sc", "query", "Veridane"]).stdout
        check("RUNNING" in query, "the service is not running: " + query)

        reply = json.loads(wait_for("a status over the pipe", lambda: pipe(work, client, '{"command":"status"}')))
        check(reply["ok"] is True and reply["status"]["state"] == "on", "status: %s" % reply)
        check(reply["status"]["baseUrl"] == work.base_url, "the registry's base URL lost its trailing slash")

        wait_for("the policy cache", lambda: os.path.exists(os.path.join(data, "policy.json")))
        beats = work.requests("/api/device/heartbeat")
        check(beats and beats[0]["body"] == '{"version":"1.0.1"}', "heartbeat: %s" % beats[:1])

        def service_running():
            return any(args[0].endswith("Veridane.exe") and "--service" in args
                       for _, args in prefix_processes(work.prefix))
        check(service_running(), "no process of the service in the prefix")
        work.wine(["sc", "stop", "Veridane"])
        wait_for("the stop line", lambda: " info  Agent stopped\r\n" in open(log, newline="").read(), seconds=30)
        wait_for("the service stopped", lambda: "STOPPED" in work.wine(["sc", "query", "Veridane"]).stdout)
        # The process ends right after its stopped report, with nothing torn down.
        wait_for("the service's process gone", lambda: not service_running())
        work.wine(["sc", "delete", "Veridane"], check=False)
        print("service e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        if os.path.exists(os.path.join(work.prefix, "drive_c", "ProgramData", "Veridane", "logs", "agent.log")):
            print(open(os.path.join(work.prefix, "drive_c", "ProgramData", "Veridane", "logs", "agent.log")).read()[-3000:])
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
