#!/usr/bin/env bash
# The Windows programs' static imports are KnownDLLs or the system's API
# sets only: Windows maps those from the system folder whatever folder the
# program starts in. Any other DLL (CRYPT32, IPHLPAPI) would first be looked
# for beside the program, so the build delay-loads it instead
# (cmake/WindowsDelayImport.cmake) and the program restricts loading by name
# to the system folder.
#
#   bash tests/windows/imports_test.sh OBJDUMP EXE...
set -euo pipefail
objdump=$1
shift
# The KnownDLLs of Windows 10 and 11 (HKLM\System\CurrentControlSet\Control\
# Session Manager\KnownDLLs) that a program of ours may import.
known="advapi32 clbcatq combase comdlg32 coml2 gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt normaliz nsi
ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 kernelbase ntdll"
failed=0
for exe in "$@"; do
  imports=$("$objdump" -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr -d '\r')
  [ -n "$imports" ] || { echo "FAIL $exe: no import table read"; failed=1; continue; }
  while read -r dll; do
    base=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.*}")
    case "$base" in
      api-ms-win-* | ext-ms-*) continue ;;
    esac
    if ! grep -qw -- "$base" <<<"$known"; then
      echo "FAIL $(basename "$exe") imports $dll, which is not a KnownDLL"
      failed=1
    fi
  done <<<"$imports"
  echo "$(basename "$exe"): $(paste -sd' ' <<<"$imports")"
done
[ "$failed" = 0 ] && echo "imports_test: passed"
exit "$failed"
