#!/usr/bin/env bash
# Parses the client as the 64-bit Windows build sees it, with the MinGW-w64
# cross compiler: every Windows-only source and every portable source of the
# client goes through `-fsyntax-only` against <windows.h> and its macros and
# LLP64 types, and the program's resources (icon, version block, manifest)
# are compiled with windres. Nothing is linked. Fails on any error or warning.
#
# Header-only libraries ({fmt} with FMT_HEADER_ONLY, nlohmann-json, toml++)
# and OpenSSL come from Debian's /usr/include, but only through a folder of
# links to their own directories: adding all of /usr/include would let glibc
# and Linux headers stand in for ones that Windows lacks, and a POSIX header
# in portable code would pass unnoticed. Debian has no OpenSSL for MinGW; its
# headers are platform neutral except openssl/configuration.h, and the
# x86_64 Linux one is good enough for parsing.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

cxx=x86_64-w64-mingw32-g++-posix
windres=x86_64-w64-mingw32-windres
if ! command -v "$cxx" >/dev/null || ! command -v "$windres" >/dev/null; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends g++-mingw-w64-x86-64-posix
fi

work=$(mktemp -d -t windows-syntax.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/libs" "$work/arch"
for lib in fmt nlohmann toml++ openssl; do
  ln -s "/usr/include/$lib" "$work/libs/$lib"
done
ln -s /usr/include/x86_64-linux-gnu/openssl "$work/arch/openssl"

# The Windows SDK's rpcndr.h, which <windows.h> pulls in, defines `small` as
# a macro for char; MinGW's defines it only for the resource compiler. The
# Windows-only files are parsed with it defined, as an SDK build would.
cat >"$work/sdk_macros.h" <<'EOF'
#define small char
EOF

# Every source of the libraries and the program the Windows client is built
# from: not the server, the tests, benchmarks and fuzzers, nor the other OSes'
# files (netns_testing.cc is Linux-only). Generated sources (embedded page,
# icon and wintun.dll bytes) are left out: they are byte arrays. New files
# count before they are committed.
client_dirs=(base clientcfg crypto orlo netutil client clientnet clienttun clientui cmd)
mapfile -t sources < <(git ls-files --cached --others --exclude-standard "${client_dirs[@]/#/src/}" |
  grep '\.cc$' | grep -v -E '(_test|_bench|_fuzzer|_linux|_posix|_gtk)\.cc$|/tests/|/netns_testing\.cc$' |
  sort -u | while read -r f; do [ -e "$f" ] && echo "$f"; done)

# Files that cannot be checked here, with the reason ("path: reason"). None
# at present.
skipped=()
for entry in "${skipped[@]}"; do
  path=${entry%%:*}
  echo "skipped ${entry}"
  mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep -v -x -F "$path")
done
if [ "${#sources[@]}" -eq 0 ]; then
  echo "no sources found" >&2
  exit 1
fi

flags=(-std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -Isrc
  -idirafter "$work/libs" -idirafter "$work/arch"
  -DFMT_HEADER_ONLY -DNOMINMAX -DTAVRO_CABINET_URL=\"https://tavro.example/cabinet\")
export cxx work
check_one() {
  local src=$1 log
  shift
  log="$work/log/${src//\//_}.log"
  local extra=()
  case "$src" in
    *_win.cc | *_wintun.cc | */wintun_dll.cc) extra=(-include "$work/sdk_macros.h") ;;
  esac
  if "$cxx" "$@" "${extra[@]}" "$src" >"$log" 2>&1 && [ ! -s "$log" ]; then
    rm -f "$log"
  else
    echo "FAIL $src" >>"$log"
  fi
}
export -f check_one
mkdir -p "$work/log"

jobs=$(nproc)
if [ "$jobs" -gt 2 ]; then jobs=2; fi
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -I{} bash -c 'check_one "$1" "${@:2}"' _ {} "${flags[@]}"

resources=(src/clientui/res/windows/*.rc)
for rc in "${resources[@]}"; do
  log="$work/log/${rc//\//_}.log"
  if "$windres" "$rc" -O coff -o "$work/resources.o" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAIL $rc" >>"$log"
  fi
done

failed=0
for log in "$work"/log/*.log; do
  [ -e "$log" ] || continue
  cat "$log"
  failed=$((failed + 1))
done
echo "windows syntax: ${#sources[@]} sources and ${#resources[@]} resource scripts checked" \
  "(${#skipped[@]} skipped), ${failed} with errors"
[ "$failed" -eq 0 ]
