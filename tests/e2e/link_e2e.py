#!/usr/bin/env python3
"""The console agent under Wine, as a dry run from a fresh data directory, linked and unlinked
over the real pipe against the stand-in: by code, the monitoring switch while the service is
down and back, the disconnect, an enrollment refused whole, a browser link, and a disconnect
whose report is answered after monitoring was switched back on."""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Failure, Work, check, pipe, wait_for, windows_path  # noqa: E402


def enrollment(token, device):
    return {"token": token, "deviceName": device, "dohUrl": "https://dns.veridane.test/dns-query/" + token,
            "resolverIp": "192.0.2.53", "resolverIpv6": "2001:db8::53", "plainDns": False,
            "checkUrl": "https://check.veridane.test", "appName": "Veridane", "ownerName": "Test Owner"}


# The device tokens the stand-in knows, and a policy whose poll interval keeps the agent's loop
# waiting between the cycles the test wakes.
STATE = {"tokens": ["test-token", "tok-e2e-code", "tok-e2e-browser"],
         "policy": {"version": 1, "device": {"id": "device-1", "name": "Test PC", "platform": "windows"},
                    "ownerName": "Test Owner", "monitoring": True, "monitoringOff": False, "wifiSsids": [],
                    "wiredFingerprints": [], "trustedNetworks": [], "domainExceptions": [],
                    "probeDomains": ["example.com"], "pollSeconds": 600}}
NOT_UNDERSTOOD = "The server sent an answer this app does not understand."


def state_file(members):
    """The state-file form: two blanks of indent, CR LF, no BOM."""
    lines = ['  "%s": %s' % (name, json.dumps(value)) for name, value in members]
    return ("{\r\n" + ",\r\n".join(lines) + "\r\n}").encode()


def main(exe, client):
    work = Work()
    try:
        work.start_standin()
        work.control("/__control/state", STATE)
        base = work.base_url
        data = os.path.join(work.dir, "data")
        os.makedirs(data)
        config_path = os.path.join(data, "config.json")
        log = os.path.join(data, "logs", "agent.log")
        work.start([exe, "--agent", "--dry-run"], name="agent",
                   env={"VD_DATA_DIR": windows_path(data), "VD_BASE_URL": base})

        def ask(request):
            line = pipe(work, client, json.dumps(request))
            check(line is not None, "no reply to %s" % request)
            return json.loads(line)

        def config_bytes():
            with open(config_path, "rb") as f:
                return f.read()

        started = " info  Agent 1.0.1 started (dry run): not linked\r\n"
        wait_for("the start line", lambda: os.path.exists(log) and started in open(log, newline="").read())
        check(ask({"command": "status"})["status"]["state"] == "unlinked", "a fresh agent is not unlinked")

        # By code: typed in lower case with a hyphen.
        work.control("/__control/script", {"path": "/api/enroll/exchange",
                                            "answers": [{"json": enrollment("tok-e2e-code", "Front Desk")}]})
        reply = ask({"command": "link.code", "code": "abcd-2345"})
        check(reply["ok"] is True and "message" not in reply, "link.code: %s" % reply)
        check(reply["status"]["state"] == "on" and reply["status"]["deviceName"] == "Front Desk",
              "status after link.code: %s" % reply["status"])
        sent = work.requests("/api/enroll/exchange")
        check([r["body"] for r in sent] == ['{"code":"ABCD2345"}'], "exchange requests: %s" % sent)
        linked = state_file([("Token", "tok-e2e-code"), ("DeviceName", "Front Desk"), ("OwnerName", "Test Owner"),
                             ("Server", "192.0.2.53"), ("ServerV6", "2001:db8::53"),
                             ("DohUrl", "https://dns.veridane.test/dns-query/tok-e2e-code"), ("BaseUrl", base),
                             ("CheckUrl", "https://check.veridane.test"), ("PlainDns", False),
                             ("MonitoringEnabled", True), ("Adopted", False), ("Schema", 2)])
        check(config_bytes() == linked, "config.json after linking:\n%r\n%r" % (config_bytes(), linked))

        def config_json():
            return json.loads(config_bytes().decode("utf-8"))

        def in_background(request):
            """Asks on a thread of its own; join() gives the reply."""
            result = {}
            thread = threading.Thread(target=lambda: result.update(reply=ask(request)), daemon=True)
            thread.start()

            def join():
                thread.join(60)
                check("reply" in result, "no reply to %s" % request)
                return result["reply"]
            return join

        def wait_held(name):
            wait_for("a request held as " + name,
                     lambda: work.control("/__control/held", {"hold": name})["waiting"] >= 1)

        def logged(line):
            return open(log, newline="", encoding="utf-8-sig").read().count(line)

        def beat_with(token):
            return lambda: any(("Authorization", "Bearer " + token) in [tuple(h) for h in r["headers"]]
                               for r in work.requests("/api/device/heartbeat"))
        wait_for("a heartbeat with the new token", beat_with("tok-e2e-code"))
        check("tok-e2e-code" not in open(log, encoding="utf-8-sig").read(), "the token was logged")

        reply = ask({"command": "disconnect"})
        check(reply["ok"] is False and reply["message"] == "Turn monitoring off first.", "disconnect: %s" % reply)

        # Off while the service is down: told when it is back, once.
        port = work.ports["https"]
        work.stop_standin()
        reply = ask({"command": "monitoring.set", "enabled": False})
        check(reply["ok"] is True and
              reply["message"] == "Monitoring is off. Your group will be told when this PC is back online.",
              "monitoring.set off: %s" % reply)
        check(reply["status"]["state"] == "off" and reply["status"]["reportPending"] is True,
              "status after off: %s" % reply["status"])
        work.start_standin(https_port=port)
        work.control("/__control/state", STATE)
        check(ask({"command": "refresh"})["ok"] is True, "refresh refused")
        wait_for("the report delivered", lambda: ask({"command": "status"})["status"]["reportPending"] is False)
        reports = [r["body"] for r in work.requests("/api/device/monitoring")]
        check(reports == ['{"enabled":false,"reason":"app"}'], "monitoring reports: %s" % reports)

        reply = ask({"command": "disconnect"})
        check(reply["ok"] is True and reply["message"] ==
              "This PC is disconnected. Remove it on the website if you will not use it again.",
              "disconnect: %s" % reply)
        check(reply["status"]["state"] == "unlinked", "status after disconnect: %s" % reply["status"])
        defaults = state_file([("BaseUrl", base), ("PlainDns", False), ("MonitoringEnabled", True),
                               ("Adopted", False), ("Schema", 2)])
        check(config_bytes() == defaults, "config.json after disconnect:\n%r\n%r" % (config_bytes(), defaults))

        # An enrollment with an address too long to keep is refused whole.
        doh = "https://dns.veridane.test/dns-query/"
        work.control("/__control/script", {"path": "/api/enroll/exchange", "answers": [
            {"json": dict(enrollment("tok-e2e-long", "Long Desk"), dohUrl=doh + "a" * (2049 - len(doh)))}]})
        reply = ask({"command": "link.code", "code": "ABCD2345"})
        check(reply["ok"] is False and reply["message"] == NOT_UNDERSTOOD, "link.code with a long address: %s" % reply)
        check(reply["status"]["state"] == "unlinked", "status after the refused enrollment: %s" % reply["status"])
        check(config_bytes() == defaults, "config.json after the refused enrollment:\n%r" % config_bytes())
        check(logged(" warn  Did not link with the service's enrollment: its encrypted-DNS address is too long\r\n"),
              "no line for the refused enrollment")

        # By browser: pending twice, then approved.
        work.control("/__control/script", {"path": "/api/device/link/poll", "answers": [
            {"json": {"status": "pending"}}, {"json": {"status": "pending"}},
            {"json": dict({"status": "approved"}, **enrollment("tok-e2e-browser", "Back Office"))}]})
        reply = ask({"command": "link.start"})
        check(reply["ok"] is True, "link.start: %s" % reply)
        status = reply["status"]
        check(status["state"] == "linking" and status["link"]["verifyUrl"].endswith("/link/" + status["link"]["code"]),
              "status after link.start: %s" % status)
        start = work.requests("/api/device/link")
        body = json.loads(start[0]["body"]) if len(start) == 1 else {}
        check(body.get("platform") == "windows" and body.get("name"), "link requests: %s" % start)
        check(ask({"command": "link.start"})["status"]["link"]["code"] == status["link"]["code"],
              "a second link.start changed the code")
        check(len(work.requests("/api/device/link")) == 1, "a second link.start asked the service again")

        def linked_by_browser():
            status = ask({"command": "status"})["status"]
            return status["state"] == "on" and status.get("deviceName") == "Back Office"
        wait_for("the browser link approved", linked_by_browser, seconds=60)
        check(len(work.requests("/api/device/link/poll")) == 3, "not three polls")
        wait_for("a heartbeat with the browser link's token", beat_with("tok-e2e-browser"))
        text = open(log, newline="", encoding="utf-8-sig").read()
        check(" info  Linked as Front Desk for Test Owner\r\n" in text, "no line for the code link in the log")
        check(" info  Linked as Back Office for Test Owner\r\n" in text, "no line for the browser link in the log")
        polls = work.requests("/api/device/link/poll")
        for secret in ["tok-e2e-code", "tok-e2e-browser"] + [json.loads(r["body"])["secret"] for r in polls]:
            check(secret not in text, "a token or link secret was logged")

        # Off while the service fails: the switch tries once, and the cycle it wakes twice (before
        # and after its heartbeat); the three are the "off" report, and no more goes.
        on_report, off_report = '{"enabled":true,"reason":"app"}', '{"enabled":false,"reason":"app"}'
        before = len(work.requests("/api/device/monitoring"))
        work.control("/__control/script", {"path": "/api/device/monitoring", "answers": [{"status": 503}] * 3})
        reply = ask({"command": "monitoring.set", "enabled": False})
        check(reply["message"] == "Monitoring is off. Your group will be told when this PC is back online.",
              "monitoring.set off: %s" % reply)
        wait_for("the cycle's two tries", lambda: len(work.requests("/api/device/monitoring")) >= before + 3)
        tries = [r["body"] for r in work.requests("/api/device/monitoring")[before:]]
        check(tries == [off_report] * 3, "the switch's and the cycle's tries: %s" % tries)
        check(ask({"command": "status"})["status"]["reportPending"] is True, "the off report was delivered")

        # The disconnect's report of "off" is still on its way when monitoring is switched back
        # on: the "on" report goes only after it, so the service ends at "on"; that report fails
        # and stays until it is delivered.
        work.control("/__control/script", {"path": "/api/device/monitoring", "answers": [
            {"late": "off"}, {"hold": "on", "status": 503, "json": {"error": "Try later."}}]})
        told_off = logged(" info  Told the group monitoring is off\r\n")
        disconnect = in_background({"command": "disconnect"})
        wait_held("off")
        switch_on = in_background({"command": "monitoring.set", "enabled": True})
        wait_for("monitoring switched back on", lambda: config_json()["MonitoringEnabled"] is True)
        work.control("/__control/release", {"hold": "off"})
        reply = disconnect()
        check(reply["ok"] is False and reply["message"] == "Turn monitoring off first.", "disconnect: %s" % reply)
        check(logged(" info  Told the group monitoring is off\r\n") == told_off + 1,
              "the disconnect's report was not answered in time")
        wait_held("on")
        pending = config_json().get("PendingReport")
        check(pending is not None and pending["Enabled"] is True,
              "config.json after the late answer:\n%r" % config_bytes())
        work.control("/__control/release", {"hold": "on"})
        reply = switch_on()
        check(reply["ok"] is True and
              reply["message"] == "Monitoring is back on. Your group will be told when this PC is online.",
              "monitoring.set on: %s" % reply)
        config = config_json()
        check(config["MonitoringEnabled"] is True and config.get("PendingReport", {}).get("Enabled") is True,
              "config.json after the failed on report:\n%r" % config_bytes())
        wait_for("the on report delivered", lambda: ask({"command": "status"})["status"]["reportPending"] is False)
        reports = [r["body"] for r in work.requests("/api/device/monitoring")][before:]
        check(reports[:5] == [off_report] * 4 + [on_report] and reports[5:] and set(reports[5:]) == {on_report},
              "monitoring reports: %s" % reports)
        check(config_json().get("PendingReport") is None, "config.json still holds a report:\n%r" % config_bytes())
        print("link e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        out = os.path.join(work.dir, "agent.out")
        print(open(out).read()[-3000:] if os.path.exists(out) else "")
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
