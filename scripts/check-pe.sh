#!/usr/bin/env bash
# Checks a Windows build of the tool: an x86-64 executable whose imports are
# all Windows' own DLLs (no C++ runtime, libgcc or winpthread DLL beside it).
#   scripts/check-pe.sh <norvane.exe>
set -euo pipefail
exe=$1
dump=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-x86-64' <<<"$dump" || { echo "check-pe.sh: $exe is not an x86-64 Windows executable" >&2; exit 1; }
# The DLLs every Windows 10 has; msvcrt.dll is the C runtime mingw-w64 links.
allowed='^(kernel32|advapi32|ws2_32|winhttp|bcrypt|shell32|ole32|msvcrt|user32|crypt32|iphlpapi|mswsock)\.dll$'
status=0
while read -r dll; do
  if ! grep -Eiq "$allowed" <<<"$dll"; then
    echo "check-pe.sh: $exe needs $dll, which Windows does not have" >&2
    status=1
  fi
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
((status == 0)) && echo "check-pe.sh: $exe: x86-64, $(stat -c %s "$exe") bytes, system DLLs only"
exit $status
