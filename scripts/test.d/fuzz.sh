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
targets=(read_record_fuzzer read_raw_frame_fuzzer decode_hello_payload_fuzzer decode_key_fuzzer
         server_hello_fuzzer client_hello_fuzzer)

cmake --preset fuzz -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target "${targets[@]}"

work=$(mktemp -d -t proto-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  echo "--- $t (${seconds}s)"
  mkdir -p "$work/$t"
  # Crash reproducers land in the work dir, which is printed on failure.
  if ! "$build_dir/fuzz/$t" -max_total_time="$seconds" -max_len=70000 -print_final_stats=0 \
      -artifact_prefix="$work/$t/" "$work/$t" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "fuzz target $t failed; reproducer in $work/$t/" >&2
    trap - EXIT
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$work/$t.log" || tail -n 2 "$work/$t.log"
done
