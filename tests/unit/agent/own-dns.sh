#!/usr/bin/env bash
# Runs the agent tests that need the system resolver to answer: in a network and mount
# namespace of their own, whose resolv.conf points at the test's DNS server on 127.0.0.1.
set -euo pipefail
exe=$1; shift
resolv=$(mktemp)
trap 'rm -f "$resolv"' EXIT
echo "nameserver 127.0.0.1" > "$resolv"
exec unshare --net --mount sh -c 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && VD_TEST_OWN_DNS=1 exec "$@"' \
  "$resolv" "$exe" "$@"
