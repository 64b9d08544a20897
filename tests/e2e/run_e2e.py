#!/usr/bin/env python3
"""What scripts/run shows, where it has a network namespace of its own (isolated.sh): first the
stand-in as the service's resolver, whose check endpoint says "protected" only for a name that
reached it; then scripts/run-console.py --quick, whose statuses read "verified" within the first
two cycles, "unverified" with the failing-lookups warning once the resolver stops answering,
and "verified" again once it answers. The run ends by itself, the agent through its own stop
(its log ends with "Agent stopped"), and leaves nothing running."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import ROOT, STANDIN, Failure, check, wait_for  # noqa: E402

RUN_CONSOLE = os.path.join(ROOT, "scripts", "run-console.py")
DNS_FAILING = ("DNS lookups are failing on this network. Websites may not load until it is trusted or monitoring "
               "is turned off.")
VERIFIED = "protection verified;"
UNVERIFIED = "protection unverified (%s);" % DNS_FAILING
CHANGE = "Now this network's lookups no longer reach the service's resolver"
RETURN = "Now the lookups reach the service's resolver again"
END = "Protection reads \"verified\" again: the run ends."


def network_namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None  # gone, or a zombie


def others_in_namespace():
    """The processes of this network namespace other than the test itself."""
    mine = network_namespace(os.getpid())
    return [int(pid) for pid in os.listdir("/proc")
            if pid.isdigit() and int(pid) != os.getpid() and network_namespace(int(pid)) == mine]


def command_line(pid):
    try:
        return open("/proc/%d/cmdline" % pid).read().replace("\0", " ").strip()
    except OSError:
        return str(pid)


def check_resolver(folder):
    """The stand-in's DNS responder on 127.0.0.1:53, which this namespace's resolv.conf asks."""
    ready = os.path.join(folder, "ready.json")
    standin = subprocess.Popen(["python3", os.path.join(STANDIN, "standin.py"), "--certs",
                                os.path.join(folder, "certs"), "--ready-file", ready, "--dns-port", "53"])
    try:
        ports = wait_for("the stand-in", lambda: os.path.exists(ready) and json.load(open(ready)))
        check(ports["dns"] == 53, "DNS port %s" % ports)

        def post(path, body=None):
            request = urllib.request.Request("http://127.0.0.1:%d%s" % (ports["http"], path),
                                             data=json.dumps(body or {}).encode(), method="POST")
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read())

        def protected(nonce):
            url = "http://127.0.0.1:%d/api/check?nonce=%s" % (ports["http"], nonce)
            with urllib.request.urlopen(url, timeout=10) as answer:
                return json.loads(answer.read())["protected"]

        def resolves(name):
            try:
                return {info[4][0] for info in socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)}
            except socket.gaierror:
                return None

        check(protected("k2j4h5g6f7d8s9a0") is True, "the check's default answer changed")
        post("/__control/state", {"checkByLookup": True})
        # (the name looked up, refused or not, the nonce then asked about, protected)
        for name, refused, nonce, expected in [
                (None, False, "k2j4h5g6f7d8s9a0", False),
                ("k2j4h5g6f7d8s9a0.check.veridane.test", False, "k2j4h5g6f7d8s9a0", True),
                ("Q1W2E3R4T5Y6U7I8.localhost", False, "q1w2e3r4t5y6u7i8", True),
                ("k2j4h5g6f7d8s9a0.check.veridane.test", False, "k2j4h5g6", False),
                ("z9x8c7v6b5n4m3l2.check.veridane.test", True, "z9x8c7v6b5n4m3l2", False)]:
            post("/__control/state", {"dnsRefused": refused})
            if name:
                addresses = resolves(name)
                check(addresses == (None if refused else {"127.0.0.1"}), "%s resolved as %s" % (name, addresses))
            check(protected(nonce) is expected, "nonce %s after %s (refused: %s)" % (nonce, name, refused))
        lookups = post("/__control/lookups")["lookups"]
        check("z9x8c7v6b5n4m3l2.check.veridane.test" not in lookups, "a refused name was recorded: %s" % lookups)
        check("q1w2e3r4t5y6u7i8.localhost" in lookups, "the names answered: %s" % lookups)
        post("/__control/reset")
        check(protected("k2j4h5g6f7d8s9a0") is True and post("/__control/lookups")["lookups"] == [],
              "a reset kept the lookups or the mode")
    finally:
        standin.kill()
        standin.wait()


def run_console(exe, client, folder):
    """The run, to its end by itself; its output."""
    output = os.path.join(folder, "run.out")
    with open(output, "w") as out:
        # Its own process group, as a terminal's foreground job: a run that hangs is ended like
        # Ctrl+C ends it. Wine's processes keep their output open, so it goes to a file.
        run = subprocess.Popen(["python3", RUN_CONSOLE, "--quick", exe, client], stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        code = run.wait(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGINT)
        run.wait()
        raise Failure("the run did not end by itself:\n" + open(output).read()[-6000:])
    text = open(output).read()
    check(code == 0, "the run exited %d:\n%s" % (code, text[-6000:]))
    return text


def main(exe, client):
    folder = tempfile.mkdtemp(prefix="vd-run-e2e-")
    data = None
    try:
        check_resolver(folder)
        text = run_console(exe, client, folder)
        lines = text.splitlines()
        data = next((line.rsplit(" ", 1)[1] for line in lines if line.startswith("The agent's data directory")), None)
        check(data and os.path.exists(os.path.join(data, "config.json")), "no data directory kept:\n" + text)
        cycles = lines[next((i for i, line in enumerate(lines) if line.startswith("Each cycle:")), len(lines)):]

        def at(marker):
            return next((i for i, line in enumerate(cycles) if line.startswith(marker)), len(cycles))

        def status_after(index):
            return next((line for line in cycles[index:] if line.startswith("  status  ")), "")
        statuses = [line for line in cycles if line.startswith("  status  ")]
        check(any(VERIFIED in line for line in statuses[:2]), "not verified within two cycles:\n" + text)
        change, back, end = at(CHANGE), at(RETURN), at(END)
        check(change < back < end, "not the change, its return and the end, in turn:\n" + text)
        check(UNVERIFIED in status_after(change), "the change did not read unverified:\n" + text)
        check(VERIFIED in status_after(back), "the return did not read verified:\n" + text)
        logged = [line for line in lines if line.startswith("  log     ")]
        check(logged and logged[-1].endswith(" info  Agent stopped"),
              "the agent's log does not end with its own stop:\n" + text)
        # The agent, Wine's processes and the stand-in with its resolver are all gone.
        try:
            wait_for("the run's processes to end", lambda: not others_in_namespace(), seconds=30)
        except Failure:
            left = others_in_namespace()
            message = "left running: " + ", ".join(command_line(pid) for pid in left)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            raise Failure(message)
        print("run e2e: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if data:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
