#!/usr/bin/env bash
# Each mode opens its own log (or none) and hands over to its operation.
set -euo pipefail
exe=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # data-dir args...
  local data=$1; shift
  set +e
  VD_DATA_DIR="Z:${data//\//\\}" "$root/scripts/wine-run" "$exe" "$@" >/dev/null 2>&1
  local rc=$?
  set -e
  echo $rc
}

# "--uninstall" deletes its own log with the data: the maintenance test covers it.
for mode in --SERVICE; do
  data="$work/data$mode"
  mkdir -p "$data"
  rc=$(run "$data" "$mode")
  log="$data/logs/agent.log"
  [ -f "$log" ] || fail "$mode wrote no agent.log"
  head -c 3 "$log" | cmp -s - <(printf '\xEF\xBB\xBF') || fail "$mode: agent.log does not start with the BOM"
  sed '1s/^\xEF\xBB\xBF//' "$log" | grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [+-][0-9]{2}:[0-9]{2} (info |warn |error) ' \
    || fail "$mode: no line in the log's format: $(cat "$log")"
  echo "$mode: exit $rc, $(tail -n 1 "$log" | tr -d '\r')"
done

data="$work/diagnose"
mkdir -p "$data"
run "$data" --diagnose >/dev/null
[ ! -e "$data/logs" ] || fail "--diagnose opened a log file"
# Closing the tray apps finds none here, and ends with 0.
mkdir -p "$work/close"
rc=$(run "$work/close" --close-ui)
[ "$rc" = 0 ] || fail "--close-ui exited $rc"
[ -d "$work/close/logs" ] || fail "--close-ui opened no agent log"

# From a console the service mode is refused by the service control manager.
grep -q '1063' "$work/data--SERVICE/logs/agent.log" || fail "--service from a console did not log the 1063 refusal"
echo "modes: ok"
