"""What the scripts of bench/windows share: the processes of a Wine prefix read from Linux (the
memory of a program, the CPU time of the prefix's wineserver), the service installed in a
prefix, the table rows of bench/BenchTable.h, and the count of a session's server requests
between two marks of a program's (`wineserver -d1`)."""

import collections
import json
import os
import re
import subprocess

from e2e import WINE_RUN, WINESERVER, Failure, prefix_processes, wait_for, windows_path


def private_kib(prefix, program):
    """The private bytes of the prefix's Wine process running the program, in KiB: its anonymous
    pages, read from Linux (Wine's GetProcessMemoryInfo reports no private usage). Pages mapped
    from a file and never written, such as an image's code, are not counted, as Windows does not
    count them either."""
    for pid, arguments in prefix_processes(prefix):
        if not arguments[0].endswith(program):
            continue
        try:
            total = 0
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Anonymous:"):
                        total += int(line.split()[1])
            return total
        except OSError:
            continue
    raise Failure("no process runs " + program)


def wineserver_stat(prefix):
    """The path of Linux's record (/proc/PID/stat) of the prefix's wineserver, the one that works
    for this prefix alone: besides naming the prefix in its environment, it runs in the server
    folder named after the prefix folder's device and inode, which no other prefix has. None
    while no server runs for the prefix."""
    folder = os.stat(prefix)
    server_folder = "server-%x-%x" % (folder.st_dev, folder.st_ino)
    found = []
    for pid, arguments in prefix_processes(prefix):
        try:
            where = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if os.path.basename(arguments[0]).startswith("wineserver") and os.path.basename(where) == server_folder:
            found.append(pid)
    if len(found) > 1:
        raise Failure("more than one wineserver for %s: %s" % (prefix, found))
    return "/proc/%s/stat" % found[0] if found else None


SERVER = "192.0.2.53"
DOH_URL = "https://dns.veridane.test/dns-query/testtoken1234"


def register_doh(work):
    """The service's encrypted-DNS entry as Windows' netsh leaves it, which Wine's does not (it
    answers 0 and writes nothing): without it every cycle would register it again."""
    key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DohWellKnownServers\\" + SERVER
    work.wine(["reg", "add", key, "/v", "Template", "/t", "REG_SZ", "/d", DOH_URL, "/f"])
    work.wine(["reg", "add", key, "/v", "Flags", "/t", "REG_QWORD", "/d", "8", "/f"])


LINKED = {"Token": "test-token", "DeviceName": "Bench PC", "Server": SERVER, "DohUrl": DOH_URL,
          "MonitoringEnabled": True, "Schema": 2}
UNLINKED = {"Schema": 2}


def write_config(work, config):
    """The agent's "config.json" in the prefix's data folder."""
    data = os.path.join(work.prefix, "drive_c", "ProgramData", "Veridane")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)


def start_service(work):
    work.wine(["sc", "start", "Veridane"])
    wait_for("the service running", lambda: "RUNNING" in work.wine(["sc", "query", "Veridane"]).stdout, seconds=60)


def install_service(work, exe):
    """The service as setup leaves it: the base URL in the registry, a linked configuration in
    the agent's data folder and its encrypted-DNS entry, registered and started."""
    work.wine(["reg", "add", "HKLM\\SOFTWARE\\Veridane", "/v", "BaseUrl", "/t", "REG_SZ", "/d",
               work.base_url + "/", "/f"])
    write_config(work, LINKED)
    register_doh(work)
    work.keep_services()
    work.wine(["sc", "create", "Veridane", "binpath=", '"%s" --service' % windows_path(exe)])
    start_service(work)


def restart_unlinked(work):
    """The service stopped, its configuration made unlinked, and started again."""
    work.wine(["sc", "stop", "Veridane"], check=False)
    wait_for("the service stopped", lambda: "STOPPED" in work.wine(["sc", "query", "Veridane"]).stdout, seconds=60)
    write_config(work, UNLINKED)
    start_service(work)


def row(figure, ours, reference, unit, goal):
    ratio = "%.2fx" % (ours / reference) if ours > 0 and reference > 0 else "-"
    print("row\t%s\t%s %s\t%s %s\t%s\t%s" % (figure, ours, unit, reference, unit, ratio, goal), flush=True)


REQUEST = re.compile(r"^([0-9a-f]{4,8}): ([a-z_0-9]+)\((.*)$")
NEW_THREAD = re.compile(r"^([0-9a-f]{4,8}): new_thread\(\) = 0 \{ tid=([0-9a-f]+)")


def traced_session(work, trace):
    """Wine's session started again, its server writing every request to `trace`."""
    env = dict(work.env, WINEPREFIX=work.prefix)
    subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-p", "-d1"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=trace)
    # The first program of a session starts Wine's services, which would keep a pipe of its
    # output open: its output goes to a file.
    with open(os.path.join(work.dir, "session.out"), "a") as out:
        subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=work.env, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=out, timeout=120)


def read_threads(path):
    """The calls, the failed calls and the thread ids that a benchmark program wrote to the file."""
    fields = {}
    with open(path) as f:
        for line in f:
            name, _, rest = line.partition(" ")
            fields[name] = rest.split()
    return int(fields["calls"][0]), int(fields["failed"][0]), {int(t) for t in fields["threads"]}


def count(trace_path, kind, threads):
    """The request lines of the threads between the kind's marks ("VeridaneTraceMark.KIND.start"
    and ".end", opens of a named event by any process), by request name. A thread that one of them started
    meanwhile (the thread id in the reply to its new_thread) is counted too."""
    start = 'name=L"VeridaneTraceMark.%s.start"' % kind
    end = 'name=L"VeridaneTraceMark.%s.end"' % kind
    names = collections.Counter()
    inside = False
    with open(trace_path, errors="replace") as trace:
        for line in trace:
            created = NEW_THREAD.match(line)
            if created and int(created.group(1), 16) in threads:
                threads.add(int(created.group(2), 16))
                continue
            request = REQUEST.match(line)
            if not request or request.group(3).startswith(") = "):
                continue
            # The marks may be another process's: the requests counted are those of `threads`.
            if start in line:
                inside = True
            elif end in line:
                return names
            elif inside and int(request.group(1), 16) in threads:
                names[request.group(2)] += 1
    raise Failure("the trace has no end mark of " + kind)
