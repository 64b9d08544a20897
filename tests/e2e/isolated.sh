#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own: only loopback, and a resolver
# (resolv.conf) that asks 127.0.0.1, where the test runs its own DNS server.
VD_E2E_OWN_DNS=1 exec "$(dirname "${BASH_SOURCE[0]}")/../support/netns.sh" 127.0.0.1 "$@"
