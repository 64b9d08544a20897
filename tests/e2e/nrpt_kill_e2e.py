#!/usr/bin/env python3
"""The console agent under Wine, not a dry run, killed (kill -9) again and again while it removes
and writes 1,500 domain-exception rules in the prefix's registry: each start is asked for other
domains than the one before, so that each removes what it finds and writes every rule anew, and
the kills are spread over the writing. Then Wine's session starts anew, which reads the registry
back from its files as a restart of Windows would, and the agent starts with a policy without
exceptions: under the policy key nothing may be left but another program's rule, planted first
and found as it was."""

import json
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (INTERFACES_KEY, POLICY_KEY, Failure, Work, add_wired_adapters, check, pipe, read_log,  # noqa: E402
                 run_cycles, wait_for, windows_path)

EXCEPTIONS = 1500
# At least a round of kills spread over the writing, and at least so many of them while rules are
# removed or written, in at most so many tries: the writing takes a few tenths of a second, about
# as long as a start varies, so some kills miss it.
SPREAD = 10
KILLS_DURING = 5
KILLS = 30
OTHER = "{6f0d6a1e-0000-4000-8000-0000000000aa}"
# As "reg query" shows them, sorted by name.
OTHER_VALUES = [("Comment", "REG_SZ", "Another program's rule"), ("GenericDNSServers", "REG_SZ", "10.9.9.9"),
                ("Name", "REG_MULTI_SZ", "corp.example"), ("Version", "REG_DWORD", "0x2")]
# The DNS placement on vd0, which has the default route, refused by Wine; the exception rules
# come right after the placements.
PLACED = re.compile(r" info  vd0: pointing IPv4 DNS at 192\.0\.2\.53\r\n[^\r]* warn  SetInterfaceDnsSettings\("
                    r"(\{[0-9a-f-]{36}\}), '192\.0\.2\.53', v6=False\) failed with 127\r\n")
WRITTEN = " info  Domain exceptions now use the network's DNS: "


def set_exceptions(work, run, count=EXCEPTIONS):
    work.control("/__control/state", {"policy": {"version": 3, "pollSeconds": 600, "domainExceptions": [
        {"domain": "r%d-%04d.example" % (run, n), "includeSubdomains": n % 2 == 0} for n in range(count)]}})


def poll(what, predicate):
    """At a fine step, so that a kill can be timed from what the log shows."""
    return wait_for(what, predicate, seconds=60, step=0.005)


def plant_other_rule(work):
    """Another program's rule, imported in one run of "reg"."""
    name = ",".join("%02x" % b for b in "corp.example\0\0".encode("utf-16-le"))
    text = ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE%s\\%s]\r\n"
            "\"Comment\"=\"Another program's rule\"\r\n\"GenericDNSServers\"=\"10.9.9.9\"\r\n"
            "\"Name\"=hex(7):%s\r\n\"Version\"=dword:00000002\r\n") % (POLICY_KEY[len("HKLM"):], OTHER, name)
    path = os.path.join(work.dir, "other-rule.reg")
    with open(path, "w", encoding="utf-16", newline="") as f:
        f.write(text)
    work.wine(["reg", "import", windows_path(path)])


def reg_lines(work, key):
    result = work.wine(["reg", "query", key], check=False)
    return result.returncode, result.stdout.splitlines()


def policy_subkeys(work):
    code, lines = reg_lines(work, POLICY_KEY)
    check(code == 0, "the policy key is gone")
    prefix = "HKEY_LOCAL_MACHINE" + POLICY_KEY[len("HKLM"):] + "\\"
    return [line[len(prefix):] for line in lines if line.startswith(prefix)]


def other_values(work):
    code, lines = reg_lines(work, POLICY_KEY + "\\" + OTHER)
    check(code == 0, "the other program's rule is gone")
    return sorted(tuple(line.split(None, 2)) for line in lines if line.startswith("    "))


class Agent:
    """The console agent on one data directory, started and killed again and again."""

    def __init__(self, work, exe):
        self.work, self.exe = work, exe
        self.data = os.path.join(work.dir, "data")
        os.makedirs(self.data)
        config = {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                  "CheckUrl": work.base_url, "MonitoringEnabled": True, "Schema": 2}
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump(config, f)
        self.log = os.path.join(self.data, "logs", "agent.log")
        self.process = None
        self.start_at = 0

    def start(self):
        self.start_at = len(read_log(self.log))
        self.process = self.work.start([self.exe, "--agent"], name="agent", env={
            "VD_DATA_DIR": windows_path(self.data), "VD_BASE_URL": self.work.base_url})

    def text(self):
        """The log since this start."""
        return read_log(self.log)[self.start_at:]

    def kill(self):
        self.process.kill()
        self.process.wait()


def main(exe, client):
    add_wired_adapters()
    work = Work()
    agent = None
    try:
        work.start_standin()
        plant_other_rule(work)
        agent = Agent(work, exe)

        # Wine keeps no interface keys: the adapter gets the network's own DNS server, which the
        # exception rules send their names to, and the next cycle writes them all.
        set_exceptions(work, 0)
        agent.start()
        guid = wait_for("the DNS placement", lambda: PLACED.search(agent.text()), seconds=60).group(1)
        work.wine(["reg", "add", INTERFACES_KEY + "\\" + guid, "/v", "DhcpNameServer", "/d", "10.77.0.1", "/f"])
        check(json.loads(pipe(work, client, '{"command":"refresh"}'))["ok"] is True, "refresh refused")
        poll("the next cycle's DNS placement", lambda: len(PLACED.findall(agent.text())) > 1)
        began = time.monotonic()
        poll("the rules", lambda: WRITTEN in agent.text())
        write = time.monotonic() - began
        agent.kill()

        # A start first reads and removes the rules it finds, then writes its own: how long the
        # reading and removing take when it finds them all.
        set_exceptions(work, 1)
        agent.start()
        poll("the DNS placement", lambda: PLACED.search(agent.text()))
        began = time.monotonic()
        poll("the rewritten rules", lambda: WRITTEN in agent.text())
        prepare = max(0, time.monotonic() - began - write)
        agent.kill()

        found, during = EXCEPTIONS, 0
        for kill in range(KILLS):
            set_exceptions(work, 2 + kill)
            agent.start()
            poll("the DNS placement", lambda: PLACED.search(agent.text()))
            # Spread over the writing, which begins the later the more keys the last kill left.
            time.sleep(max(0, prepare * found / EXCEPTIONS) + write * (kill % SPREAD + random.random()) / SPREAD)
            agent.kill()
            left = len(policy_subkeys(work)) - 1
            # How long a start takes to get there varies: a kill that came before anything
            # changed, or after the writing, moves the next ones.
            if WRITTEN in agent.text():
                prepare -= write / 4
            elif left == found:
                prepare += write / 4
            else:
                during += 1
            found = left
            if kill + 1 >= SPREAD and during >= KILLS_DURING:
                break
        print("%d kills, %d of them while rules were removed or written" % (kill + 1, during))
        check(during >= KILLS_DURING, "too few kills came while rules were removed or written")

        work.restart_wine()
        set_exceptions(work, KILLS + 2, 0)
        heartbeats = len(work.requests("/api/device/heartbeat"))
        agent.start()
        wait_for("the first cycle", lambda: len(work.requests("/api/device/heartbeat")) > heartbeats, seconds=60)
        # The cycle after the first shows that the first has ended.
        run_cycles(work, client, 1)
        check("Agent cycle failed" not in agent.text(), "a cycle failed:\n" + agent.text())
        left = [subkey for subkey in policy_subkeys(work) if subkey != OTHER]
        check(not left, "%d keys left under the policy key besides the other program's: %s" % (
            len(left), ", ".join(left[:10])))
        check(other_values(work) == OTHER_VALUES, "the other program's rule changed: %s" % other_values(work))
        agent.kill()
        print("nrpt kill e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        if agent:
            print(agent.text()[-3000:])
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
