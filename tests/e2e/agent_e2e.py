#!/usr/bin/env python3
"""The console agent under Wine, linked, as a dry run, against the stand-in: its start line,
its heartbeat, what it keeps on disk, its pipe, and a protection check that reaches
"verified" through a resolver of the test's own. Then a config.json as an earlier build kept it,
with a template the service could no longer send: the dry run does not say it would register it,
and warns about it once."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import DnsServer, Failure, Work, check, pipe, run_cycles, wait_for, windows_path  # noqa: E402


def check_unusable_template(work, exe, client):
    """A template that would carry netsh arguments of its own."""
    data = os.path.join(work.dir, "data-stored")
    os.makedirs(data)
    config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
              "DohUrl": 'https://dns.veridane.test/dns-query/testtoken1234" udpfallback=yes',
              "CheckUrl": work.base_url, "MonitoringEnabled": True, "Schema": 2}
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)
    log = os.path.join(data, "logs", "agent.log")
    before = len(work.requests("/api/device/heartbeat"))
    work.start([exe, "--agent", "--dry-run"], name="agent-stored",
               env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})
    wait_for("the first heartbeat", lambda: len(work.requests("/api/device/heartbeat")) > before)
    # Three cycles in all have placed by then: a value is warned about once, not once a cycle.
    run_cycles(work, client, 3)
    text = open(log, encoding="utf-8-sig", newline="").read()
    warning = (" warn  Did not register the encrypted-DNS template in config.json, which is not a plain https URL: "
               "https://dns.veridane.test/dns-query/\u2026\" udpfallback=yes\r\n")
    check(text.count(warning) == 1, "not warned about once:\n" + text)
    check("Dry run: would register" not in text, "the dry run would register the template:\n" + text)
    check("testtoken1234" not in text, "the device token reached the log")
    check("Agent cycle failed" not in text, "a cycle failed:\n" + text)


def main(exe, client):
    dns = DnsServer() if os.environ.get("VD_E2E_OWN_DNS") else None
    work = Work()
    try:
        work.start_standin()
        data = os.path.join(work.dir, "data")
        os.makedirs(data)
        config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                  "DohUrl": "https://dns.veridane.test/dns-query/testtoken1234", "CheckUrl": work.base_url,
                  "MonitoringEnabled": True, "Schema": 2}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(config, f)
        log = os.path.join(data, "logs", "agent.log")
        agent = work.start([exe, "--agent", "--dry-run"], name="agent",
                   env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})

        started = " info  Agent 1.0.1 started (dry run): linked as Test PC, monitoring on\r\n"
        wait_for("the start line", lambda: os.path.exists(log) and started in open(log, newline="").read())

        beat = wait_for("the heartbeat", lambda: work.requests("/api/device/heartbeat"))[0]
        headers = {k.lower(): v for k, v in beat["headers"]}
        check(beat["method"] == "POST", "heartbeat method " + beat["method"])
        check(beat["body"] == '{"version":"1.0.1"}', "heartbeat body " + beat["body"])
        check(headers.get("user-agent") == "Veridane-Windows/1.0.1", "User-Agent " + str(headers.get("user-agent")))
        check(headers.get("authorization") == "Bearer test-token", "Authorization " + str(headers.get("authorization")))

        def owner_taken():
            with open(os.path.join(data, "config.json")) as f:
                return json.load(f).get("OwnerName") == "Test Owner"
        wait_for("config.json updated from the policy", owner_taken)
        check(not os.path.exists(os.path.join(data, "policy.json")), "a dry run cached the policy")

        status = json.loads(pipe(work, client, '{"command":"status"}'))
        check(status["ok"] is True and status["status"]["state"] == "on", "status: %s" % status)

        for command, ok, message in [("check", True, None), ("refresh", True, None), ("notice.dismiss", True, None),
                                     ("Status", False, "Unknown command."), ("nonsense", False, "Unknown command.")]:
            reply = json.loads(pipe(work, client, json.dumps({"command": command})))
            check(reply["ok"] is ok and reply.get("message") == message, "%s: %s" % (command, reply))
            check("status" in reply, command + " carried no status")
        check(pipe(work, client, "this is not json") is None, "a garbage line was answered")
        check(pipe(work, client, '{"command":"status"}') is not None, "the pipe stopped serving after garbage")

        if dns:
            def verified():
                line = pipe(work, client, '{"command":"status"}')
                return json.loads(line)["status"]["protection"] == "verified" and line
            line = wait_for("a verified protection check", verified, seconds=60)
            check(work.requests("/api/check"), "the check endpoint was never asked")
            check(any(name.endswith(".localhost") and len(name) == 26 for name in dns.names),
                  "the random name was not looked up: %s" % dns.names)
            # Byte for byte, once the times that differ per run are set aside.
            text = re.sub(r'"(lastHeartbeat|verifiedAt)":"[^"]*"', r'"\1":"T"', line)
            base = work.base_url
            expected = ('{"ok":true,"status":{"state":"on","version":"1.0.1","baseUrl":"%s","deviceName":"Test PC",'
                        '"ownerName":"Test Owner","subscription":true,"protection":"verified","verifiedAt":"T",'
                        '"lastHeartbeat":"T","serverReachable":true,"network":{"kind":"none","label":"Not connected",'
                        '"trusted":false,"pending":false},"links":{"dashboard":"%s/dashboard","device":"%s/devices",'
                        '"trustedNetworks":"%s/trusted-networks","domainExceptions":"%s/domain-exceptions",'
                        '"billing":"%s/billing"},"plainDns":false,"exceptionCount":0,"reportPending":false}}'
                        % ((base,) * 6))
            check(text == expected, "status differs:\n%s\n%s" % (text, expected))
        # With nothing to point at the service here, a dry run still says what it would register.
        check(" info  Dry run: would register https://dns.veridane.test/dns-query/\u2026 for 192.0.2.53 with no "
              "plaintext fallback\r\n" in open(log, encoding="utf-8-sig", newline="").read(), "no dry-run line")

        agent.kill()
        agent.wait()
        check_unusable_template(work, exe, client)
        print("agent e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        print(open(os.path.join(work.dir, "agent.out")).read()[-3000:] if os.path.exists(os.path.join(work.dir, "agent.out")) else "")
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
