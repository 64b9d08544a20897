"""What the scripts of bench/windows share: the memory of a Wine process, read from Linux, and
the table rows of bench/BenchTable.h."""

import os

from e2e import Failure


def private_kib(prefix, program):
    """The private bytes of the prefix's Wine process running the program, in KiB: its anonymous
    pages, read from Linux (Wine's GetProcessMemoryInfo reports no private usage). Pages mapped
    from a file and never written, such as an image's code, are not counted, as Windows does not
    count them either."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")[0].decode(errors="replace")
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
            if not command.endswith(program) or ("WINEPREFIX=" + prefix).encode() not in environ:
                continue
            total = 0
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Anonymous:"):
                        total += int(line.split()[1])
            return total
        except OSError:
            continue
    raise Failure("no process runs " + program)


def row(figure, ours, reference, unit, goal):
    ratio = "%.2fx" % (ours / reference) if ours > 0 and reference > 0 else "-"
    print("row\t%s\t%s %s\t%s %s\t%s\t%s" % (figure, ours, unit, reference, unit, ratio, goal), flush=True)
