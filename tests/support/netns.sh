#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own: only loopback, up, and a
# resolv.conf that names the given server.
#   netns.sh NAMESERVER COMMAND [ARG...]
# Root makes the namespaces directly. Any other user makes them inside a user namespace of its
# own, where it is root: the command may then set up interfaces and bind port 53 in there, and
# its files stay the user's outside. Where neither is allowed the command is not run: the
# script says what is missing and ends with 77, which the tests' CTest properties call a skip.
set -euo pipefail
nameserver=$1
shift

namespaces=(--net --mount)
if ! unshare "${namespaces[@]}" true 2>/dev/null; then
  namespaces=(--user --map-root-user --net --mount)
  if ! refused=$(unshare "${namespaces[@]}" true 2>&1); then
    why=()
    for setting in kernel/unprivileged_userns_clone user/max_user_namespaces; do
      file=/proc/sys/$setting
      [ -r "$file" ] && [ "$(cat "$file")" = 0 ] && why+=("${setting//\//.} is 0")
    done
    [ ${#why[@]} -gt 0 ] || why=("unshare said: $refused")
    echo "skipped: needs a network namespace of its own: run as root, or allow user namespaces" \
      "($(IFS=';'; echo "${why[*]}"))" >&2
    exit 77
  fi
fi

# The command replaces this script, so that a time limit's kill reaches it. Its resolv.conf is
# deleted once mounted: the mount keeps the file for as long as the namespace lives.
resolv=$(mktemp)
echo "nameserver $nameserver" >"$resolv"
exec unshare "${namespaces[@]}" sh -c \
  'ip link set lo up && mount --bind "$0" /etc/resolv.conf; ready=$?; rm -f "$0"; [ $ready = 0 ] && exec "$@"' \
  "$resolv" "$@"
