#!/usr/bin/env bash
# Checks the C++ sources with clang-tidy 16: the naming rules of .clang-tidy
# and clang's thread-safety analysis (-Wthread-safety: what GUARDED_BY and
# REQUIRES promise). Both fail the run.
#
#   scripts/lint.sh            every Linux translation unit of build/default
#   scripts/lint.sh --changed  only the files changed since main (or since
#                              the commit given after it), for a quick run
#                              while working
#
# Needs build/default configured (its compile_commands.json). The Windows-
# only files are not in that database; the cross build compiles them with
# GCC, which ignores the annotations.
set -euo pipefail
cd "$(dirname "$0")/.."

db=build/default
if [ ! -e "$db/compile_commands.json" ]; then
  cmake --preset default -DTAVRO_WERROR=ON >/dev/null
fi
# Generated sources (the embedded page, version header) must exist.
cmake --build --preset default --target tavro-client >/dev/null

# sources [FILE...]: the database's sources under src/; with files given,
# only those of them that are in the database (the Windows-only ones are
# not).
sources() {
  python3 -c '
import json, os, sys
root = os.getcwd() + "/src/"
wanted = {os.path.abspath(f) for f in sys.argv[2:]} if len(sys.argv) > 2 else None
seen = set()
for entry in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f.startswith(root) and f not in seen and (wanted is None or f in wanted):
        seen.add(f)
        print(os.path.relpath(f))
' "$db/compile_commands.json" "$@"
}
if [ "${1:-}" = "--changed" ]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "${2:-main}" -- 'src/*.cc')
  files=()
  if [ "${#changed[@]}" -gt 0 ]; then mapfile -t files < <(sources "${changed[@]}"); fi
else
  mapfile -t files < <(sources)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "lint: nothing to check"
  exit 0
fi

# clang 16 spells C++23 "c++2b", and libstdc++ 12's <expected> wants the
# concepts level that clang 16 implements but does not announce (see
# scripts/test.d/fuzz.sh).
args=(-p "$db" --quiet --warnings-as-errors='*'
      --checks='-*,readability-identifier-naming,clang-diagnostic-thread-safety*'
      --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L
      --extra-arg=-Wno-unknown-warning-option
      --extra-arg=-Wthread-safety)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
status=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-16 "${args[@]}" >"$out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E "(error|warning):" "$out" | sort -u
  echo "lint: failed (${#files[@]} files)"
  exit 1
fi
echo "lint: ${#files[@]} files clean in $(($(date +%s) - start)) s"
