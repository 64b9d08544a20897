#!/usr/bin/env python3
"""Stand-in for the Veridane service, for tests: every device-API endpoint with a sensible
default answer, answers that tests script through control endpoints, a log of every request,
a small CONNECT proxy and, when asked for, a DNS responder. Python 3 standard library only. See
README.md in this folder."""

import argparse
import base64
import email.utils
import functools
import json
import os
import secrets
import select
import socket
import socketserver
import ssl
import string
import subprocess
import sys
import threading
import time
import zlib
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOKEN = "test-token"
DEFAULT_CODE = "ABCD2345"
HOLD_LIMIT = 120


def iso(moment):
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def default_policy():
    return {
        "version": 1,
        "device": {"id": "device-1", "name": "Test PC", "platform": "windows"},
        "ownerName": "Test Owner",
        "monitoring": True,
        "monitoringOff": False,
        "wifiSsids": [],
        "wiredFingerprints": [],
        "trustedNetworks": [],
        "domainExceptions": [],
        "probeDomains": ["example.com"],
        "pollSeconds": 60,
    }


class State:
    """Everything the stand-in remembers; one lock guards it all."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last_activity = time.monotonic()
        self.reset()

    def reset(self):
        for hold in getattr(self, "holds", {}).values():
            hold["released"].set()
        self.requests = []
        self.scripts = []
        self.tokens = {DEFAULT_TOKEN}
        self.enroll_codes = {DEFAULT_CODE}
        self.links = {}
        self.policy = default_policy()
        self.monitored_apps = {"version": 1, "monitoring": False, "apps": [], "pollSeconds": 300}
        self.check_protected = True
        # Whether the check endpoint, as the service does, says "protected" only for a nonce whose
        # name reached the DNS responder; and whether that responder refuses every query.
        self.check_by_lookup = False
        self.dns_refused = False
        self.lookups = []
        self.proxy_status = None
        self.enrollment_overrides = {}
        # Held answers by name: how many requests wait under it, and the event that frees them.
        self.holds = {}

    def hold(self, name):
        """The hold of that name, made on first use. The caller holds the lock."""
        return self.holds.setdefault(name, {"waiting": 0, "released": threading.Event()})

    def enrollment(self):
        token = "tok-" + secrets.token_hex(8)
        self.tokens.add(token)
        return {
            "token": token,
            "deviceName": "Test PC",
            "dohUrl": "https://dns.veridane.test/dns-query/" + token,
            "resolverIp": "192.0.2.53",
            "resolverIpv6": "2001:db8::53",
            "plainDns": False,
            "checkUrl": "https://check.veridane.test",
            "appName": "Veridane",
            "ownerName": "Test Owner",
            **self.enrollment_overrides,
        }

    def take_answer(self, method, path):
        for script in self.scripts:
            if script.get("method") and script["method"] != method:
                continue
            matches = path.startswith(script["path"]) if script.get("prefix") else path == script["path"]
            if not matches or not script["answers"]:
                continue
            if len(script["answers"]) == 1 and script.get("repeat"):
                return script["answers"][0]
            return script["answers"].pop(0)
        return None


STATE = State()


@functools.lru_cache(maxsize=4)
def bomb_bytes(size):
    """`size` zero bytes, gzip-coded without ever holding them whole. Made when the script comes
    (and kept), so that a busy machine's seconds of coding never count against a request."""
    coder = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = []
    left = size
    while left > 0:
        piece = block if left >= len(block) else bytes(left)
        parts.append(coder.compress(piece))
        left -= len(piece)
    parts.append(coder.flush())
    return b"".join(parts)


def encode(body, coding):
    if coding == "gzip":
        coder = zlib.compressobj(6, zlib.DEFLATED, 31)
    elif coding == "deflate":
        coder = zlib.compressobj(6, zlib.DEFLATED, 15)
    elif coding == "deflate-raw":
        coder = zlib.compressobj(6, zlib.DEFLATED, -15)
    else:
        return body
    return coder.compress(body) + coder.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VeridaneStandIn/1.0"

    def setup(self):
        context = getattr(self.server, "tls", None)
        self.sni = None
        if context is not None:
            self.request.settimeout(30)
            try:
                self.request = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.tls_error = str(error)
                self.request.close()
                raise ConnectionAbortedError("TLS handshake failed") from error
            self.sni = getattr(self.request, "vd_sni", None)
            self.request.settimeout(None)
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def log_message(self, format, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    # Requests

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        return self.rfile.read(int(length))

    def dispatch(self):
        body = self.read_body()
        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            parts = urlsplit(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        parts = urlsplit(target)
        path, query = parts.path, parse_qs(parts.query)
        with STATE.lock:
            STATE.last_activity = time.monotonic()
        if path.startswith("/__control/"):
            return self.control(path, body)
        record = {
            "time": time.time(),
            "listener": self.server.name,
            "connection": "%s:%d" % self.client_address[:2],
            "sni": self.sni,
            "resumed": bool(getattr(self.request, "session_reused", False)),
            "tls": self.request.version() if isinstance(self.request, ssl.SSLSocket) else None,
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "bodyBase64": base64.b64encode(body).decode("ascii"),
        }
        with STATE.lock:
            answer = STATE.take_answer(self.command, path)
            late = answer.get("late") if answer else None
            if late is None:
                STATE.requests.append(record)
            else:
                hold = STATE.hold(late)
                hold["waiting"] += 1
        if late is not None:
            # Still on its way: the service sees it, and acts on it, only once released.
            hold["released"].wait(HOLD_LIMIT)
            record["time"] = time.time()
            with STATE.lock:
                STATE.requests.append(record)
            answer = None
        if answer is None:
            answer = self.default_answer(path, query, body)
        self.send_answer(answer)

    def control(self, path, body):
        data = json.loads(body or b"{}")
        with STATE.lock:
            if path == "/__control/requests":
                answer = {"json": {"requests": STATE.requests}}
            elif path == "/__control/lookups":
                answer = {"json": {"lookups": STATE.lookups}}
            elif path == "/__control/reset":
                STATE.reset()
                answer = {"json": {}}
            elif path == "/__control/script":
                data.setdefault("answers", [])
                for scripted in data["answers"]:
                    if "bomb" in scripted:
                        bomb_bytes(scripted["bomb"])
                STATE.scripts.append(data)
                answer = {"json": {}}
            elif path == "/__control/state":
                if "policy" in data:
                    STATE.policy = data["policy"]
                if "tokens" in data:
                    STATE.tokens = set(data["tokens"])
                if "enrollCodes" in data:
                    STATE.enroll_codes = set(data["enrollCodes"])
                if "monitoredApps" in data:
                    STATE.monitored_apps = data["monitoredApps"]
                if "checkProtected" in data:
                    STATE.check_protected = bool(data["checkProtected"])
                if "checkByLookup" in data:
                    STATE.check_by_lookup = bool(data["checkByLookup"])
                if "dnsRefused" in data:
                    STATE.dns_refused = bool(data["dnsRefused"])
                if "proxyStatus" in data:
                    STATE.proxy_status = data["proxyStatus"]
                if "enrollment" in data:
                    STATE.enrollment_overrides = dict(data["enrollment"])
                answer = {"json": {}}
            elif path == "/__control/link":
                link = next((l for l in STATE.links.values() if l["code"] == data.get("code")), None)
                if link is None:
                    answer = {"status": 404, "json": {"error": "Unknown link."}}
                else:
                    link["status"] = data.get("status", "approved")
                    answer = {"json": {}}
            elif path == "/__control/held":
                answer = {"json": {"waiting": STATE.hold(data["hold"])["waiting"]}}
            elif path == "/__control/release":
                STATE.hold(data["hold"])["released"].set()
                answer = {"json": {}}
            elif path == "/__control/shutdown":
                answer = {"json": {}, "close": True}
                threading.Thread(target=shutdown_all, daemon=True).start()
            else:
                answer = {"status": 404, "json": {"error": "Unknown control."}}
        self.send_answer(answer)

    def authorized(self):
        value = self.headers.get("Authorization", "")
        return value.startswith("Bearer ") and value[7:] in STATE.tokens

    def default_answer(self, path, query, body):
        def request_json():
            try:
                return json.loads(body or b"{}")
            except ValueError:
                return None

        unauthorized = {"status": 401, "json": {"error": "The device token is not valid."}}
        with STATE.lock:
            if path in ("/api/device/heartbeat", "/api/device/trusted-networks"):
                return {"json": STATE.policy} if self.authorized() else unauthorized
            if path == "/api/device/monitoring":
                if not self.authorized():
                    return unauthorized
                enabled = bool((request_json() or {}).get("enabled", False))
                changed = STATE.policy.get("monitoring", True) != enabled
                STATE.policy["monitoring"] = enabled
                STATE.policy["monitoringOff"] = not enabled
                return {"json": {"monitoringOff": not enabled, "changed": changed}}
            if path in ("/api/device/trusted-networks/request", "/api/device/domain-latency"):
                return {"json": {}} if self.authorized() else unauthorized
            if path == "/api/device/monitored-apps":
                return {"json": STATE.monitored_apps} if self.authorized() else unauthorized
            if path == "/api/device/app-sessions":
                if not self.authorized():
                    return unauthorized
                sessions = (request_json() or {}).get("sessions") or []
                return {"json": {"accepted": len(sessions), "ignored": 0, "monitoring": True}}
            if path == "/api/device/link":
                code = "".join(secrets.choice(string.ascii_uppercase + "23456789") for _ in range(8))
                secret = secrets.token_hex(16)
                expires = datetime.now(timezone.utc) + timedelta(minutes=10)
                STATE.links[secret] = {"code": code, "status": "pending", "expires": expires}
                host = self.headers.get("Host", "localhost")
                scheme = "https" if self.server.tls else "http"
                return {"json": {"code": code, "secret": secret, "verifyUrl": "%s://%s/link/%s" % (scheme, host, code),
                                 "expiresAt": iso(expires), "interval": 2}}
            if path == "/api/device/link/poll":
                link = STATE.links.get((request_json() or {}).get("secret"))
                if link is None:
                    return {"status": 404, "json": {"error": "Unknown link."}}
                if link["status"] == "pending" and datetime.now(timezone.utc) > link["expires"]:
                    link["status"] = "expired"
                if link["status"] == "approved":
                    link.setdefault("enrollment", STATE.enrollment())
                    return {"json": dict({"status": "approved"}, **link["enrollment"])}
                return {"json": {"status": link["status"]}}
            if path == "/api/enroll/exchange":
                code = (request_json() or {}).get("code")
                if code not in STATE.enroll_codes:
                    return {"status": 404, "json": {"error": "That code is not valid."}}
                return {"json": STATE.enrollment()}
            if path == "/api/check":
                nonce = (query.get("nonce") or [""])[0].lower()
                reached = not STATE.check_by_lookup or any(name.split(".")[0] == nonce for name in STATE.lookups)
                return {"json": {"protected": STATE.check_protected and reached, "deviceName": "Test PC",
                                 "monitoring": True}}
        if path.startswith("/link/"):
            return {"headers": [["Content-Type", "text/html; charset=utf-8"]],
                    "body": "<!doctype html><title>Link this PC</title><p>Code %s</p>" % path[6:]}
        if path.startswith("/download/"):
            try:
                size = int(path[len("/download/"):])
            except ValueError:
                size = 0
            return {"headers": [["Content-Type", "application/octet-stream"]], "pattern": size}
        if path == "/echo":
            return {"json": {"method": self.command, "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body.decode("utf-8", "replace")}}
        return {"status": 404, "json": {"error": "Not found."}}

    # Answers

    def send_answer(self, answer):
        if "hold" in answer:
            with STATE.lock:
                hold = STATE.hold(answer["hold"])
                hold["waiting"] += 1
            # A test that never releases it does not keep the connection for ever.
            hold["released"].wait(HOLD_LIMIT)
        delay = answer.get("delayMs", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("drop") == "before":
            self.drop()
            return
        if "raw" in answer or "rawBase64" in answer:
            raw = base64.b64decode(answer["rawBase64"]) if "rawBase64" in answer else answer["raw"].encode("latin-1")
            self.wfile.write(raw)
            if answer.get("close", True):
                self.drop()
            return

        if "file" in answer:
            self.send_file(answer)
            return
        status = answer.get("status", 200)
        headers = answer.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {k.lower() for k, _ in headers}
        if "json" in answer:
            body = json.dumps(answer["json"], separators=(",", ":")).encode("utf-8")
            if "content-type" not in names:
                headers.append(["Content-Type", "application/json; charset=utf-8"])
        elif "bodyBase64" in answer:
            body = base64.b64decode(answer["bodyBase64"])
        elif "pattern" in answer:
            body = bytes(i * 7 % 251 for i in range(answer["pattern"]))
        elif "zeros" in answer:
            body = bytes(answer["zeros"])
        else:
            body = answer.get("body", "").encode("utf-8")

        coding = answer.get("encoding")
        if "bomb" in answer:
            body, coding = bomb_bytes(answer["bomb"]), "gzip"
            headers.append(["Content-Encoding", "gzip"])
        elif coding:
            body = encode(body, coding)
            if "content-encoding" not in names:
                headers.append(["Content-Encoding", "deflate" if coding.startswith("deflate") else coding])

        head = ["HTTP/1.1 %d %s" % (status, answer.get("reason", self.responses.get(status, ("Answer",))[0]))]
        date = answer.get("date")
        if date != "omit":
            head.append("Date: " + (date or email.utils.formatdate(time.time() + answer.get("dateOffsetSeconds", 0), usegmt=True)))
        head += ["%s: %s" % (k, v) for k, v in headers]
        framing = answer.get("framing", "length")
        close = answer.get("close", False) or framing == "close"
        if framing == "chunked" and "transfer-encoding" not in names:
            head.append("Transfer-Encoding: chunked")
        elif framing == "length" and "content-length" not in names:
            head.append("Content-Length: %d" % len(body))
        if close:
            head.append("Connection: close")
        head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")

        if framing == "chunked":
            size = max(1, answer.get("chunkSize", 1024))
            wire = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size]) for i in range(0, len(body), size))
            wire += b"0\r\n\r\n"
        else:
            wire = body
        if self.command == "HEAD":
            wire = b""

        drop = answer.get("drop")
        if drop == "after-head":
            self.wfile.write(head_bytes)
            self.drop()
            return
        if drop == "mid-body" or "stallMs" in answer:
            self.wfile.write(head_bytes + wire[: len(wire) // 2])
            if "stallMs" in answer:
                time.sleep(answer["stallMs"] / 1000.0)
            self.drop()
            return
        self.wfile.write(head_bytes + wire)
        # "closeQuietly": the answer promises keep-alive, then the connection goes away.
        if close or answer.get("closeQuietly"):
            self.drop()

    def send_file(self, answer):
        """A file from disk, streamed in blocks: releases too large to hold in memory."""
        with open(answer["file"], "rb") as source:
            size = os.fstat(source.fileno()).st_size
            head = ["HTTP/1.1 200 OK", "Date: " + email.utils.formatdate(time.time(), usegmt=True),
                    "Content-Type: application/octet-stream", "Content-Length: %d" % size]
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                self.wfile.write(block)

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # socketserver's backlog of 5 leaves the rest of fifty connections at once to the SYN retries
    # (1, 3, 7 s) whenever a busy machine keeps the accepting thread waiting: past the 8 s limit.
    request_queue_size = 128

    def __init__(self, name, address, tls):
        self.name = name
        self.tls = tls
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        pass


class ProxyHandler(socketserver.BaseRequestHandler):
    """CONNECT tunnels and absolute-form forwarding, every name going to this machine."""

    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        with STATE.lock:
            STATE.requests.append({
                "time": time.time(), "listener": "proxy", "connection": "%s:%d" % self.client_address[:2],
                "sni": None, "method": method, "target": target, "path": target, "query": "",
                "headers": [l.split(":", 1) for l in lines[1:] if ":" in l], "body": "", "bodyBase64": "",
            })
            refuse = STATE.proxy_status
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
        else:
            parts = urlsplit(target)
            host, port = parts.hostname or "", str(parts.port or 80)
        if refuse:
            client.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % refuse)
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError):
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream.settimeout(None)
        if method == "CONNECT":
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            upstream.sendall(head + b"\r\n\r\n" + rest)
        relay(client, upstream)


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        b.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = Server.request_queue_size


def dns_answer(query):
    """The answer to one DNS query, and the name asked for (None when refused or malformed): every
    A query gets 127.0.0.1, any other type an empty answer; while refusing, every query is
    refused."""
    if len(query) < 12 or query[2] & 0x80:
        return None, None
    end, labels = 12, []
    while end < len(query) and query[end]:
        size = query[end]
        if size > 63 or end + 1 + size > len(query):
            return None, None
        labels.append(query[end + 1:end + 1 + size].decode("ascii", "replace"))
        end += 1 + size
    end += 5  # the root label, the type and the class
    if end > len(query):
        return None, None
    question = query[12:end]
    with STATE.lock:
        refused = STATE.dns_refused
    flags = b"\x81\x85" if refused else b"\x81\x80"
    is_a = not refused and question[-4:-2] == b"\x00\x01"
    answer = query[:2] + flags + b"\x00\x01" + (b"\x00\x01" if is_a else b"\x00\x00") + b"\x00" * 4 + question
    if is_a:
        answer += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01"
    return answer, None if refused else ".".join(labels).lower()


def serve_dns(listener):
    """The DNS responder: the names it answers are the lookups that reached the service."""
    while True:
        query, sender = listener.recvfrom(4096)
        answer, name = dns_answer(query)
        if answer is None:
            continue
        if name is not None:
            with STATE.lock:
                STATE.lookups.append(name)
        listener.sendto(answer, sender)


def shutdown_all():
    # Time for the answer to the shutdown request to leave.
    time.sleep(0.1)
    os._exit(0)


def tls_context(certs, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))

    def remember_sni(sock, server_name, _context):
        sock.vd_sni = server_name

    context.sni_callback = remember_sni
    return context


BLACKHOLE_FILLERS = []


def blackhole_listener(host):
    """A port whose connection attempts are never answered: it never accepts, and its backlog
    is filled at once, so the kernel drops every further SYN."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    BLACKHOLE_FILLERS.extend(fillers)
    return listener


def watchdog(parent, idle_limit):
    # Ends the stand-in when whoever started it is gone, or nothing has asked for a long time.
    while True:
        time.sleep(0.5)
        with STATE.lock:
            idle = time.monotonic() - STATE.last_activity
        if os.getppid() != parent or idle > idle_limit:
            os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--certs", required=True, help="folder of the test certificates (made when missing)")
    parser.add_argument("--ready-file", required=True, help="file to write the listening ports to, as JSON")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=0, help="the HTTPS port (a free one when 0)")
    parser.add_argument("--dns-port", type=int, help="answer DNS queries over UDP on this port (a free one when 0)")
    parser.add_argument("--idle-exit", type=float, default=900, help="seconds without a request before exiting")
    args = parser.parse_args()

    subprocess.run([os.path.join(HERE, "make-certs.sh"), args.certs], check=True)
    listeners = {
        "https": Server("https", (args.host, args.https_port), tls_context(args.certs, "server")),
        "http": Server("http", (args.host, 0), None),
        "untrusted": Server("untrusted", (args.host, 0), tls_context(args.certs, "rogue-server")),
    }
    proxy = ProxyServer((args.host, 0), ProxyHandler)
    blackhole = blackhole_listener(args.host)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in list(listeners.values()) + [proxy]]
    for t in threads:
        t.start()

    ports = {name: s.server_address[1] for name, s in listeners.items()}
    ports["proxy"] = proxy.server_address[1]
    ports["blackhole"] = blackhole.getsockname()[1]
    if args.dns_port is not None:
        dns = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind((args.host, args.dns_port))
        threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
        ports["dns"] = dns.getsockname()[1]
    ports["pid"] = os.getpid()
    temporary = args.ready_file + ".tmp"
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.replace(temporary, args.ready_file)

    threading.Thread(target=watchdog, args=(os.getppid(), args.idle_exit), daemon=True).start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    sys.exit(main())
