#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own: only loopback, and a resolver
# (resolv.conf) that asks 127.0.0.1, where the test runs its own DNS server.
set -euo pipefail
resolv=$(mktemp)
trap 'rm -f "$resolv"' EXIT
echo "nameserver 127.0.0.1" > "$resolv"
exec unshare --net --mount sh -c 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && VD_E2E_OWN_DNS=1 exec "$@"' \
  "$resolv" "$@"
