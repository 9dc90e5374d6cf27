#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset and runs each one
# briefly, as many at a time as the machine has cores. Set
# TAVRO_FUZZ_SECONDS to change the time per target and TAVRO_FUZZ_BUILD_DIR
# to build elsewhere than build/fuzz.
#
#   fuzz.sh         build, then run
#   fuzz.sh build   only build (scripts/test.sh builds while other tests run)
#   fuzz.sh run     only run what was built
#
# The preset uses clang 16 with Debian's libstdc++ 12, whose <expected> is
# enabled only when __cpp_concepts >= 202002L. Clang 16 implements what that
# header needs (conditionally trivial special members) but still reports
# 201907L, so the preset defines the macro to 202002L. Clang 14 cannot build
# the header at all.
set -euo pipefail
cd "$(dirname "$0")/../.."

phase=${1:-all}
seconds=${TAVRO_FUZZ_SECONDS:-20}
build_dir=${TAVRO_FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build_dir" >/dev/null
# Every target whose name ends in "_fuzzer", wherever it is defined.
mapfile -t targets < <(cmake --build "$build_dir" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzzer\):.*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
if [ "$phase" != run ]; then
  cmake --build "$build_dir" --target "${targets[@]}"
fi
[ "$phase" != build ] || exit 0

work=$(mktemp -d -t proto-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
# run_target T: runs one target for its time; its log and any crash
# reproducer stay in the work dir.
run_target() {
  local t=$1 bin
  mkdir -p "$work/$t"
  bin=$(find "$build_dir" -type f -name "$t" -perm -u+x | head -n 1)
  if "$bin" -max_total_time="$seconds" -max_len=70000 -print_final_stats=0 \
      -artifact_prefix="$work/$t/" "$work/$t" >"$work/$t.log" 2>&1; then
    echo ok >"$work/$t.status"
  else
    echo failed >"$work/$t.status"
  fi
}
# Each target is one process on one core: run them side by side.
jobs=$(nproc)
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for t in "${targets[@]}"; do
  echo "--- $t (${seconds}s)"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" != ok ]; then
    tail -n 60 "$work/$t.log"
    echo "fuzz target $t failed; reproducer in $work/$t/" >&2
    failed=1
  else
    grep -E '^Done [0-9]+ runs' "$work/$t.log" || tail -n 2 "$work/$t.log"
  fi
done
if [ "$failed" -ne 0 ]; then
  trap - EXIT
  exit 1
fi
