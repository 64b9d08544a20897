#!/usr/bin/env python3
"""A Wine program's output is read once the program ends, though a Wine process it started
still holds that output: here a pipe server started with "start /b", which never ends by
itself and answers the pipe client, so the test can see that it still ran afterwards."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Failure, Work, check, pipe, windows_path  # noqa: E402

REPLY = '{"ok":true,"status":{"state":"unlinked"}}'


def main(server, client):
    work = Work()
    try:
        replies = os.path.join(work.dir, "replies.txt")
        log = os.path.join(work.dir, "requests.txt")
        with open(replies, "w") as f:
            f.write(REPLY + "\n")
        command = "start /b %s %s %s & echo started" % (windows_path(server), windows_path(replies),
                                                         windows_path(log))
        try:
            result = work.wine(["cmd", "/c", command], timeout=60)
        except subprocess.TimeoutExpired as timeout:
            raise Failure("the output of a program whose child still runs was never read: %s" % timeout)
        check(result.stdout.strip() == "started", "cmd printed %r" % result.stdout)
        reply = pipe(work, client, '{"command":"status"}')
        check(reply == REPLY, "the pipe server answered %r" % reply)
        print("wine output: ok")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
