#!/usr/bin/env bash
# Runs a test program (and the runner before it, such as wine-run) in a network and mount
# namespace of its own, whose resolv.conf points at the test's DnsResponder on 127.0.0.1: the
# cases that need the system resolver to answer then depend on no resolver of this machine.
VD_TEST_OWN_DNS=1 exec "$(dirname "${BASH_SOURCE[0]}")/netns.sh" 127.0.0.1 "$@"
