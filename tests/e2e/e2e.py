"""What the end-to-end tests share: a Wine prefix of their own, the stand-in service, the
agent's pipe through PipeClient.exe, and a DNS server for an isolated resolver."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import ssl

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
WINESERVER = "/usr/lib/wine/wineserver"
STANDIN = os.path.join(ROOT, "tests", "stand-in")
POLICY_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig"
INTERFACES_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, seconds=30, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


def prefix_processes(prefix):
    """The pid and arguments of each process of the prefix's Wine session: those whose
    environment names the prefix."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arguments = [a.decode(errors="replace") for a in f.read().split(b"\0")]
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() in environ:
            yield pid, arguments


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_to_end(command, env=None, timeout=None, text=True):
    """Runs a command to its end and returns its result with its output, which goes through files:
    the Wine processes a program starts (a service, the session's own services) inherit its
    output, and a reader of a pipe would wait until the last of them ends. In text, line ends
    read as "\\n", as subprocess gives them."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=timeout).returncode

        def read(f):
            f.seek(0)
            data = f.read()
            return data.decode(errors="replace").replace("\r\n", "\n").replace("\r", "\n") if text else data
        return subprocess.CompletedProcess(command, code, read(out), read(err))


def read_log(path):
    return open(path, encoding="utf-8-sig", newline="").read() if os.path.exists(path) else ""


def add_wired_adapters():
    """A pair of wired adapters, vd0 with the default route; the namespace is the test's own
    (isolated.sh)."""
    for command in ("ip link add vd0 type veth peer name vd1", "ip addr add 10.77.0.2/24 dev vd0",
                    "ip addr add 10.77.0.1/24 dev vd1", "ip link set vd0 up", "ip link set vd1 up",
                    "ip route add default via 10.77.0.1 dev vd0"):
        subprocess.run(command.split(), check=True)


def not_started(result):
    """Under load Wine now and then ends with 1 before the program runs: silently (about 1 start
    in 2,000 of a client that only prints its usage) or saying it could not start it. Such a
    program never ran, so it is started again, once."""
    output = result.stdout + result.stderr
    return result.returncode == 1 and (not output or output.startswith("Application could not be started"))


class Work:
    """A temporary folder with a Wine prefix, the test certificates and the stand-in."""

    def __init__(self, env=None):
        self.dir = tempfile.mkdtemp(prefix="vd-e2e-")
        self.prefix = os.path.join(self.dir, "prefix")
        self.certs = os.path.join(self.dir, "certs")
        subprocess.run([os.path.join(STANDIN, "make-certs.sh"), self.certs], check=True)
        self.env = dict(os.environ, **(env or {}), VD_WINE_KEEP_PREFIX=self.prefix,
                        VD_WINE_TRUST_CA=os.path.join(self.certs, "ca.pem"), WINEDEBUG="-all")
        # The first run copies the template and trusts the CA; a persistent server keeps it warm.
        self.wine(["cmd", "/c", "exit"], check=False)
        # Wine reports Windows 10; build 22000 makes it the Windows 11 that encrypted DNS needs.
        for value in ("CurrentBuildNumber", "CurrentBuild"):
            self.wine(["reg", "add", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", "/v", value,
                       "/d", "22000", "/f"])
        with open(os.path.join(self.dir, "wineserver.out"), "w") as out:
            subprocess.run([WINESERVER, "-p"], env=dict(self.env, WINEPREFIX=self.prefix), stdout=out, stderr=out)
        self.standin = None
        self.processes = []

    def wine(self, args, check=True, timeout=120, env=None):
        def run():
            return run_to_end([WINE_RUN] + args, env=dict(self.env, **(env or {})), timeout=timeout)
        result = run()
        if not_started(result):
            result = run()
        if check and result.returncode != 0:
            raise Failure("%s exited %d: %s%s" % (" ".join(args), result.returncode, result.stdout, result.stderr))
        return result

    def start(self, args, env=None, name="process"):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        process = subprocess.Popen([WINE_RUN] + args, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=out)
        self.processes.append(process)
        return process

    def keep_services(self):
        """Wine ends its services a second or so after its last ordinary process exits: one that
        waits on its input keeps them until the test ends."""
        keeper = subprocess.Popen([WINE_RUN, "cmd", "/c", "set /p keep="], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(keeper)

    def start_standin(self, https_port=0, dns_port=None):
        """dns_port: the stand-in also answers DNS there, as the service's resolver."""
        ready = os.path.join(self.dir, "standin.json")
        if os.path.exists(ready):
            os.remove(ready)
        out = open(os.path.join(self.dir, "standin.out"), "a")
        self.standin = subprocess.Popen(["python3", os.path.join(STANDIN, "standin.py"), "--certs", self.certs,
                                         "--ready-file", ready, "--https-port", str(https_port)]
                                        + ([] if dns_port is None else ["--dns-port", str(dns_port)]),
                                        stdout=out, stderr=out)

        def ready_ports():
            check(self.standin.poll() is None, "the stand-in exited: " + open(out.name).read()[-2000:])
            return os.path.exists(ready) and json.load(open(ready))
        self.ports = wait_for("the stand-in", ready_ports)
        self.base_url = "https://localhost:%d" % self.ports["https"]

    def stop_standin(self):
        self.standin.kill()
        self.standin.wait()

    def control(self, path, body=None):
        context = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        request = urllib.request.Request(self.base_url + path, data=json.dumps(body or {}).encode(), method="POST")
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return json.loads(answer.read() or b"{}")

    def requests(self, path=None):
        log = self.control("/__control/requests")["requests"]
        return [r for r in log if path is None or r["path"] == path]

    def restart_wine(self):
        """Ends every program of the prefix and starts Wine's session anew, which reads the
        desktop and DPI settings again."""
        env = dict(self.env, WINEPREFIX=self.prefix)
        subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The first program of a session starts Wine's services, which would keep a pipe of its
        # output open: its output goes to a file.
        with open(os.path.join(self.dir, "wineserver.out"), "a") as out:
            subprocess.run([WINESERVER, "-p"], env=env, stdout=out, stderr=out)
            subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=out, timeout=120)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=dict(self.env, WINEPREFIX=self.prefix), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        if self.standin:
            self.standin.kill()
            self.standin.wait()
        if not os.environ.get("VD_E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


def pipe(work, client, line):
    """The agent's reply to one line, or None when it gave none."""
    result = work.wine([client, line], check=False, timeout=60)
    if result.returncode == 2:
        return None
    check(result.returncode == 0, "PipeClient failed (%d) on %s: %s%s" % (result.returncode, line, result.stdout,
                                                                      result.stderr))
    return result.stdout.strip()


def run_cycles(work, client, count):
    """Lets the console agent end `count` more cycles: each refresh wakes its loop, and the
    heartbeat of the cycle after shows that the one before has ended."""
    seen = len(work.requests("/api/device/heartbeat"))
    for n in range(1, count + 1):
        check(json.loads(pipe(work, client, '{"command":"refresh"}'))["ok"] is True, "refresh refused")
        wait_for("cycle %d" % n, lambda: len(work.requests("/api/device/heartbeat")) >= seen + n, seconds=60)


class DnsServer:
    """Answers every A query with 127.0.0.1 on 127.0.0.1:53, for a resolver of the test's own."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 53))
        self.names = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            query, sender = self.socket.recvfrom(4096)
            if len(query) < 12:
                continue
            end, labels = 12, []
            while end < len(query) and query[end]:
                labels.append(query[end + 1:end + 1 + query[end]].decode("ascii", "replace"))
                end += query[end] + 1
            end += 5
            self.names.append(".".join(labels))
            is_a = query[end - 4:end - 2] == b"\x00\x01"
            answer = query[:2] + b"\x81\x80" + query[4:6] + (b"\x00\x01" if is_a else b"\x00\x00") + b"\x00" * 4
            answer += query[12:end]
            if is_a:
                answer += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01"
            self.socket.sendto(answer, sender)


class Display:
    """An X server of the test's own (Xvfb) on which Wine draws its desktop, with the mouse moved
    now and then so that Windows sees a user at the machine."""

    def __init__(self, size="1280x800"):
        self.size = size
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten",
                                        "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()
        self.moving = None

    def env(self):
        return {"DISPLAY": self.name}

    def use_wine_desktop(self, work):
        """Every window of the prefix opens inside one Wine desktop of the display's size."""
        work.wine(["reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "Default", "/f"])
        work.wine(["reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "Default", "/d", self.size, "/f"])

    def keep_moving_mouse(self):
        self.moving = threading.Event()

        def move():
            step = 0
            while not self.moving.wait(1):
                step += 1
                subprocess.run(["xdotool", "mousemove", str(600 + step % 2 * 40), "400"],
                               env=dict(os.environ, DISPLAY=self.name), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        threading.Thread(target=move, daemon=True).start()

    def close(self):
        if self.moving:
            self.moving.set()
        self.server.kill()
        self.server.wait()
