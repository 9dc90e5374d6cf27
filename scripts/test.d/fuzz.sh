#!/usr/bin/env bash
# Builds the libFuzzer targets with the "fuzz" preset and runs each one
# briefly. Set TAVRO_FUZZ_SECONDS to change the time per target and
# TAVRO_FUZZ_BUILD_DIR to build elsewhere than build/fuzz.
#
# The preset uses clang 16 with Debian's libstdc++ 12, whose <expected> is
# enabled only when __cpp_concepts >= 202002L. Clang 16 implements what that
# header needs (conditionally trivial special members) but still reports
# 201907L, so the preset defines the macro to 202002L. Clang 14 cannot build
# the header at all.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${TAVRO_FUZZ_SECONDS:-20}
build_dir=${TAVRO_FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build_dir" >/dev/null
# Every target whose name ends in "_fuzzer", wherever it is defined.
mapfile -t targets < <(cmake --build "$build_dir" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzzer\):.*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
cmake --build "$build_dir" --target "${targets[@]}"

work=$(mktemp -d -t proto-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  echo "--- $t (${seconds}s)"
  mkdir -p "$work/$t"
  # Crash reproducers land in the work dir, which is printed on failure.
  bin=$(find "$build_dir" -type f -name "$t" -perm -u+x | head -n 1)
  if ! "$bin" -max_total_time="$seconds" -max_len=70000 -print_final_stats=0 \
      -artifact_prefix="$work/$t/" "$work/$t" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "fuzz target $t failed; reproducer in $work/$t/" >&2
    trap - EXIT
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$work/$t.log" || tail -n 2 "$work/$t.log"
done
