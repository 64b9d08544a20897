#!/usr/bin/env python3
"""The maintenance modes of the real Veridane.exe under Wine: "--diagnose" printing its report
for an unlinked and a linked data directory, and "--uninstall" against the stand-in, answering
and silent, and in data directories with links that it must not go through. Run in a network namespace of the test's own (isolated.sh) that gets one known
wired interface here, so that the adapter section of the report is fixed."""

import datetime
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import POLICY_KEY, WINE_RUN, Failure, Work, check, run_to_end, wait_for, windows_path  # noqa: E402

DOH_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DohWellKnownServers"
COMMENT = "Veridane approved domain exception"
TOKEN = "testtoken1234"
ELLIPSIS = "\u2026"


def one_wired_interface():
    """vd0 at 10.77.0.2/24 with the default route through 10.77.0.1; its peer stays down, so
    Windows lists only vd0."""
    for command in (["ip", "link", "add", "vd0", "type", "veth", "peer", "name", "vd1"],
                    ["ip", "addr", "add", "10.77.0.2/24", "dev", "vd0"],
                    ["ip", "link", "set", "vd0", "up"],
                    ["ip", "route", "add", "default", "via", "10.77.0.1"]):
        subprocess.run(command, check=True)


def rename_interface(work, old, new):
    """Wine names the adapter after the Linux interface and keeps the name it first saw until
    its session starts anew; the route goes with the link."""
    for command in (["ip", "link", "set", old, "down"], ["ip", "link", "set", old, "name", new],
                    ["ip", "link", "set", new, "up"], ["ip", "route", "add", "default", "via", "10.77.0.1"]):
        subprocess.run(command, check=True)
    work.restart_wine()


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f)


def reg_add(work, key, name, kind, data):
    work.wine(["reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"])


def add_rule(work, subkey, name, comment):
    key = POLICY_KEY + "\\" + subkey
    reg_add(work, key, "Name", "REG_MULTI_SZ", name)
    reg_add(work, key, "GenericDNSServers", "REG_SZ", "10.77.0.1")
    reg_add(work, key, "Comment", "REG_SZ", comment)


def diagnose(work, data):
    # Bytes as they are: the report's line ends are CR LF.
    result = run_to_end([WINE_RUN, EXE, "--diagnose"], env=dict(work.env, VD_DATA_DIR=windows_path(data)),
                        timeout=120, text=False)
    check(result.returncode == 0, "--diagnose exited %d" % result.returncode)
    check(not os.path.exists(os.path.join(data, "logs")), "--diagnose opened a log")
    return result.stdout.decode("utf-8")


def adapter_section(index):
    return ("Default route interface: %d\r\n"
            "Adapters:\r\n"
            "  vd0 (index %d, wired, default route)\r\n"
            "    network: not identified\r\n"
            "    gateway: 10.77.0.1, DNS suffix: -\r\n"
            "    static DNS: IPv4 [], IPv6 []\r\n"
            "    network's own DNS: []\r\n") % (index, index)


def check_diagnose(work):
    # Wine lists the interface with an index of its own; it is read off the first report.
    data = os.path.join(work.dir, "diagnose-unlinked")
    os.makedirs(data)
    text = diagnose(work, data)
    index = int(text.split("Default route interface: ")[1].split("\r\n")[0])
    expected = ("Veridane 1.0.1 on Windows build 22000\r\n"
                "Service: not installed\r\n"
                "Code signature: none, so updates are checked by their SHA-256 alone\r\n"
                "Config: none (not linked)\r\n" + adapter_section(index) +
                "Encrypted DNS entries with a device token: none\r\n"
                "Domain exception rules: none\r\n")
    check(text == expected, "unlinked report differs:\n%r\n%r" % (text, expected))

    data = os.path.join(work.dir, "diagnose-linked")
    write_json(os.path.join(data, "config.json"),
               {"Token": "device-secret", "DeviceName": "Test PC", "OwnerName": "Sam", "Server": "192.0.2.53",
                "DohUrl": "https://dns.veridane.test/dns-query/" + TOKEN, "BaseUrl": "https://api.veridane.test",
                "MonitoringEnabled": False, "OffSince": "2026-01-05T09:30:00+01:00",
                "PendingReport": {"Enabled": False, "Reason": "app", "At": "2026-01-05T09:30:00+01:00"}})
    write_json(os.path.join(data, "update.json"), {"Attempted": "1.0.2", "Failures": 1,
                                                   "RetryAfter": "2026-01-05T10:00:00Z"})
    reg_add(work, DOH_KEY + "\\192.0.2.53", "Template", "REG_SZ", "https://dns.veridane.test/dns-query/" + TOKEN)
    reg_add(work, DOH_KEY + "\\192.0.2.53", "Flags", "REG_QWORD", "8")
    add_rule(work, "{6f0d6a1e-0000-4000-8000-000000000001}", ".bank.example", COMMENT)
    add_rule(work, "{6f0d6a1e-0000-4000-8000-000000000002}", ".corp.example", "someone else's rule")
    text = diagnose(work, data)
    expected = ("Veridane 1.0.1 on Windows build 22000\r\n"
                "Service: not installed\r\n"
                "Code signature: none, so updates are checked by their SHA-256 alone\r\n"
                "Config:\r\n"
                "  linked: True, device: Test PC, owner: Sam\r\n"
                "  monitoring: off since 2026-01-05 08:30:00Z, group report pending: off\r\n"
                "  server: 192.0.2.53, plain DNS: False, DoH: https://dns.veridane.test/dns-query/" + ELLIPSIS + "\r\n"
                "  control plane: https://api.veridane.test (pinned -)\r\n"
                "  automatic updates: idle, last tried: 1.0.2, failures in a row: 1, "
                "next try after 2026-01-05 10:00:00Z\r\n" + adapter_section(index) +
                "Encrypted DNS entries with a device token:\r\n"
                "  192.0.2.53 -> https://dns.veridane.test/dns-query/" + ELLIPSIS +
                " (auto-upgrade on, plaintext fallback off)\r\n"
                "Domain exception rules:\r\n"
                "  .bank.example -> 10.77.0.1\r\n")
    check(text == expected, "linked report differs:\n%r\n%r" % (text, expected))
    check(TOKEN not in text and "device-secret" not in text, "the report shows a token")

    # Names from outside are printed escaped, more strictly than the log escapes them (the text
    # of an escape and a mark that reorders text are escaped too), and cut as the status cuts
    # them; readable text of any language stays. Wine gives this namespace no Wi-Fi and
    # no DNS suffix, and a Linux interface name has no line break: those names are tried on the
    # simulated platform (DiagnosticsTest).
    data = os.path.join(work.dir, "diagnose-hostile")
    write_json(os.path.join(data, "config.json"),
               {"Token": "device-secret",
                "DeviceName": "Caf\u00e9 PC\r\nService: running (pid 1)\u001b[2J\u0000\\r\\n\u202e)",
                "OwnerName": "o" * 70000, "Server": "192.0.2.53", "MonitoringEnabled": True})
    text = diagnose(work, data)
    line = ("\r\n  linked: True, device: Caf\u00e9 PC\\r\\nService: running (pid 1)\\u001b[2J\\u0000"
            "\\\\r\\\\n\\u202e), owner: " +
            "o" * 255 + ELLIPSIS + "\r\n")
    check(line in text, "the names are not shown escaped and cut:\n%r" % text[:2000])
    check(text.count("\r\nService: ") == 1, "a name forged a line:\n%r" % text[:2000])
    check(all(c >= " " and c != "\x7f" for c in text.replace("\r\n", "")), "a control character was printed")
    check("\u202e" not in text, "a mark that reorders text was printed")
    check(len(text) < 4000, "a name was printed whole (%d characters)" % len(text))

    # An adapter name with a clear-screen code and a bell in it.
    hostile = "vd\x1b[2J\x07x"
    rename_interface(work, "vd0", hostile)
    try:
        text = diagnose(work, data)
    finally:
        rename_interface(work, hostile, "vd0")
    check("\r\n  vd\\u001b[2J\\u0007x (index %d, wired, default route)\r\n" % index in text,
          "the adapter name is not shown escaped:\n%r" % text[:2000])
    check(all(c >= " " and c != "\x7f" for c in text.replace("\r\n", "")), "a control character was printed")


def rules_left(work):
    result = work.wine(["reg", "query", POLICY_KEY, "/s"], check=False)
    return result.stdout


def linked_data(work, name):
    data = os.path.join(work.dir, name)
    now = datetime.datetime.now(datetime.timezone.utc)
    at = lambda minutes: (now - datetime.timedelta(minutes=minutes)).isoformat()  # noqa: E731
    write_json(os.path.join(data, "config.json"),
               {"Token": "test-token", "DeviceName": "Test PC", "Server": "192.0.2.53",
                "DohUrl": "https://dns.veridane.test/dns-query/" + TOKEN, "BaseUrl": work.base_url,
                "MonitoringEnabled": True})
    write_json(os.path.join(data, "app-activity.json"),
               {"Sessions": [{"Id": "last-session", "App": "notepad.exe", "StartedAt": at(20), "EndedAt": at(10),
                              "Open": True}]})
    write_json(os.path.join(data, "policy.json"), {"Version": 1})
    write_json(os.path.join(data, "updates", "Veridane-1.0.2.msi"), "left by an earlier install")
    add_rule(work, "{6f0d6a1e-0000-4000-8000-000000000001}", ".bank.example", COMMENT)
    add_rule(work, "{6f0d6a1e-0000-4000-8000-000000000002}", ".corp.example", "someone else's rule")
    return data


def uninstall(work, data):
    started = time.monotonic()
    result = work.wine([EXE, "--uninstall"], check=False, timeout=120, env={"VD_DATA_DIR": windows_path(data)})
    return result.returncode, time.monotonic() - started


def check_uninstall(work):
    work.start_standin()
    data = linked_data(work, "uninstall")
    # Another copy of the program: a console agent of another data folder stands for a tray.
    other = os.path.join(work.dir, "other")
    os.makedirs(other)
    tray = work.start([EXE, "--agent", "--dry-run"], name="other",
                      env={"VD_DATA_DIR": windows_path(other), "VD_BASE_URL": "https://localhost:1"})
    wait_for("the other copy", lambda: os.path.exists(os.path.join(other, "logs", "agent.log")))

    code, _ = uninstall(work, data)
    check(code == 0, "--uninstall exited %d" % code)
    wait_for("the other copy to end", lambda: tray.poll() is not None, seconds=20)
    told = work.requests("/api/device/monitoring")
    check(len(told) == 1, "monitoring requests: %s" % told)
    check(json.loads(told[0]["body"]) == {"enabled": False, "reason": "uninstall"}, "body " + told[0]["body"])
    uploads = work.requests("/api/device/app-sessions")
    check(len(uploads) == 1 and "last-session" in uploads[0]["body"], "uploads: %s" % uploads)
    rules = rules_left(work)
    check(COMMENT not in rules, "the program's rule is still there:\n" + rules)
    check("someone else's rule" in rules, "another program's rule was removed:\n" + rules)
    left = os.listdir(data) if os.path.exists(data) else []
    check(not left, "left in the data folder: %s" % left)

    # A silent service costs only the report (10 s) and the upload; the data goes all the same.
    # The log that would show the time-out sentence is deleted with the data; the native suite
    # reads that sentence.
    work.control("/__control/reset")
    for path in ("/api/device/monitoring", "/api/device/app-sessions"):
        work.control("/__control/script", {"path": path, "answers": [{"delayMs": 30000}]})
    data = linked_data(work, "uninstall-silent")
    code, took = uninstall(work, data)
    check(code == 0, "--uninstall exited %d" % code)
    check(work.requests("/api/device/monitoring"), "the report was never sent")
    check(10 <= took < 60, "a silent service held the uninstall %.1f s" % took)
    left = os.listdir(data) if os.path.exists(data) else []
    check(not left, "left in the data folder: %s" % left)


def check_uninstall_through_links(work):
    """Wine 8 makes no junctions (mklink does nothing), but shows a Unix link to a folder as a
    reparse point, which the uninstall removes as a link or leaves, never going through it: a data
    directory that is one, and one in the place of "updates". (A Unix link to a file reads as a
    plain file under Wine; the native suite tests that case.)"""
    elsewhere = os.path.join(work.dir, "elsewhere")
    for name in ("config.json", "agent.ps1", os.path.join("updates", "kept.msi"), os.path.join("logs", "kept.log")):
        write_json(os.path.join(elsewhere, name), "not the program's")
    data = os.path.join(work.dir, "linked-data")
    os.symlink(elsewhere, data)
    code, _ = uninstall(work, data)
    check(code == 0, "--uninstall exited %d" % code)
    data = os.path.join(work.dir, "data-with-links")
    os.makedirs(data)
    os.symlink(os.path.join(elsewhere, "updates"), os.path.join(data, "updates"))
    code, _ = uninstall(work, data)
    check(code == 0, "--uninstall exited %d" % code)
    for name in ("config.json", "agent.ps1", os.path.join("updates", "kept.msi"), os.path.join("logs", "kept.log")):
        check(os.path.exists(os.path.join(elsewhere, name)), "deleted through a link: " + name)


def main(exe):
    global EXE
    EXE = exe
    check(os.environ.get("VD_E2E_OWN_DNS"), "run through isolated.sh")
    one_wired_interface()
    work = Work()
    try:
        check_diagnose(work)
        check_uninstall(work)
        check_uninstall_through_links(work)
        print("maintenance e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
