#!/usr/bin/env bash
# Veridane.exe is a PE32+ x86-64 GUI program with its manifest, needing no DLL outside Windows.
set -euo pipefail
exe=$1
fail() { echo "FAIL: $*"; exit 1; }

headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a PE32+ x86-64 image"
grep -qE '^Magic\s+020b' <<<"$headers" || fail "not PE32+"
grep -qE '^Subsystem\s+00000002' <<<"$headers" || fail "not the GUI subsystem"

# Every imported DLL is part of Windows itself.
allowed='^(advapi32|kernel32|msvcrt|ole32|oleaut32|shell32|user32|gdi32|ws2_32|iphlpapi|crypt32|secur32|bcrypt|userenv|wtsapi32|winhttp|wintrust|comctl32|dwmapi|gdiplus|shlwapi|ntdll|api-ms-win-.*)\.dll$'
while read -r dll; do
  lower=$(tr 'A-Z' 'a-z' <<<"$dll")
  [[ $lower =~ $allowed ]] || fail "imports $dll, which Windows does not ship"
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")

# The manifest: common controls 6, per-monitor-v2 DPI awareness, asInvoker.
# It is stored as UTF-8 text in the resource section.
x86_64-w64-mingw32-objdump -h "$exe" | grep -q ' \.rsrc ' || fail "no resource section"
manifest=$(python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"<assembly")
print(data[start:data.find(b"</assembly>", start)].decode() if start >= 0 else "")' "$exe")
grep -q 'Microsoft.Windows.Common-Controls' <<<"$manifest" || fail "manifest lacks common controls"
grep -q 'version="6.0.0.0"' <<<"$manifest" || fail "manifest lacks common controls version 6"
grep -q '>PerMonitorV2<' <<<"$manifest" || fail "manifest lacks per-monitor-v2 awareness"
grep -q 'level="asInvoker"' <<<"$manifest" || fail "manifest lacks asInvoker"
echo "executable: ok"
