#!/usr/bin/env python3
"""The console agent under Wine, linked and not a dry run, on a wired adapter of the test's own
network namespace. Wine has no SetInterfaceDnsSettings (nor have Windows builds before 19041):
each adapter's setting is refused with a warning, and the rest of every cycle still runs, the
name-resolution rules and the network of the status included. Then a config.json as an earlier
build kept it, with values the service could no longer send: they are neither placed nor
registered, and each is warned about once."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (INTERFACES_KEY, POLICY_KEY, Failure, Work, add_wired_adapters, check, pipe, read_log,  # noqa: E402
                 run_cycles, wait_for, windows_path)


def check_unusable_stored_values(work, exe, client):
    """Two IPv4 servers joined by a comma and a plain-http template, kept by an earlier build. The
    IPv6 resolver beside them is still placed: under Wine, which lacks SetInterfaceDnsSettings, a
    placement shows as its attempt and the refusal (the settings themselves are read back on the
    simulated platform, DnsStateTest)."""
    data = os.path.join(work.dir, "data-stored")
    os.makedirs(data)
    config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53,8.8.8.8",
              "ServerV6": "2001:db8::53", "DohUrl": "http://dns.veridane.test/dns-query/testtoken1234",
              "CheckUrl": work.base_url, "MonitoringEnabled": True, "Schema": 2}
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)
    log = os.path.join(data, "logs", "agent.log")
    work.start([exe, "--agent"], name="agent-stored", env={"VD_DATA_DIR": windows_path(data),
                                                           "VD_BASE_URL": work.base_url})
    wait_for("the IPv6 placement", lambda: re.search(
        r" info  vd0: pointing IPv6 DNS at 2001:db8::53\r\n[^\r]* warn  SetInterfaceDnsSettings\("
        r"\{[0-9a-f-]{36}\}, '2001:db8::53', v6=True\) failed with 127\r\n", read_log(log)), seconds=60)
    # Three cycles in all have placed by then: a value is warned about once, not once a cycle.
    run_cycles(work, client, 3)
    text = read_log(log)
    for warning in ("Did not place the IPv4 resolver address in config.json, which is not one unicast IPv4 "
                    "address: 192.0.2.53,8.8.8.8\r\n",
                    "Did not register the encrypted-DNS template in config.json, which is not a plain https URL: "
                    "http://dns.veridane.test/dns-query/\u2026\r\n"):
        check(text.count(" warn  " + warning) == 1, "not warned about once: %s\n%s" % (warning, text))
    check("pointing IPv4 DNS" not in text, "the refused IPv4 servers were placed:\n" + text)
    attempts = re.findall(r"SetInterfaceDnsSettings\([^)]*\)", text)
    check(attempts and all("'2001:db8::53', v6=True" in a for a in attempts), "settings tried: %s" % attempts)
    for registered in ("Encrypted DNS registered for", "Could not register encrypted DNS for", "netsh dns"):
        check(registered not in text, "the template was registered:\n" + text)
    check("testtoken1234" not in text, "the device token reached the log")
    check("Agent cycle failed" not in text, "a cycle failed:\n" + text)


def main(exe, client):
    add_wired_adapters()
    work = Work()
    try:
        work.start_standin()
        work.control("/__control/state", {"policy": {
            "version": 3, "pollSeconds": 15,
            "domainExceptions": [{"domain": "school.example", "includeSubdomains": True}]}})
        data = os.path.join(work.dir, "data")
        os.makedirs(data)
        config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                  "DohUrl": "https://dns.veridane.test/dns-query/testtoken1234", "CheckUrl": work.base_url,
                  "MonitoringEnabled": True, "Schema": 2}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(config, f)
        log = os.path.join(data, "logs", "agent.log")

        def log_text():
            return read_log(log)

        agent = work.start([exe, "--agent"], name="agent",
                   env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": work.base_url})

        refused = wait_for("the refused DNS setting", lambda: re.search(
            r" info  vd0: pointing IPv4 DNS at 192\.0\.2\.53\r\n[^\r]* warn  SetInterfaceDnsSettings\("
            r"(\{[0-9a-f-]{36}\}), '192\.0\.2\.53', v6=False\) failed with 127\r\n", log_text()))
        guid = refused.group(1)
        # The cycle went on past the adapters: the app-activity sync at its end asks the service.
        wait_for("the end of the cycle", lambda: work.requests("/api/device/monitored-apps"))
        status = json.loads(pipe(work, client, '{"command":"status"}'))["status"]
        check(status.get("network", {}).get("kind") == "wired", "status without the network: %s" % status)

        # Wine keeps no interface keys: give the adapter the network's own DNS server, which the
        # exception rules send their names to, and let the next cycle write them.
        work.wine(["reg", "add", INTERFACES_KEY + "\\" + guid, "/v", "DhcpNameServer", "/d", "10.77.0.1", "/f"])
        check(json.loads(pipe(work, client, '{"command":"refresh"}'))["ok"] is True, "refresh refused")

        def rules():
            result = work.wine(["reg", "query", POLICY_KEY, "/s"], check=False)
            return "school.example" in result.stdout and result.stdout
        text = wait_for("the name-resolution rule", rules, seconds=60)
        check("Veridane approved domain exception" in text and "10.77.0.1" in text, "the rule differs:\n" + text)
        check("Domain exceptions now use the network's DNS: .school.example\r\n" in log_text(), "no rule line")
        check("Agent cycle failed" not in log_text(), "a cycle failed:\n" + log_text())

        agent.kill()
        agent.wait()
        check_unusable_stored_values(work, exe, client)
        print("agent live e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        print(open(log, encoding="utf-8-sig").read()[-3000:] if os.path.exists(log) else "")
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
