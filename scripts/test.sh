#!/usr/bin/env bash
# Runs every test: installs the packages, builds from scratch, runs the test
# suite, then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and ThreadSanitizer, then the extra suites in scripts/test.d. Set
# TAVRO_QUICK=1 to skip the sanitizer builds.
#
# Tests spend much of their time waiting (on a tunnel's timeouts, a browser,
# Wine), builds and clang-tidy keep both cores busy: so the next build runs
# beside the tests of the one before, at a lower priority, and the tests
# never wait for anything but their own build. Each step's time is printed
# at the end, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d -t tavro-test.XXXXXX)
times=()
declare -A bg_pid

# kill_tree PID: ends a background step and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
finish() {
  local status=$? name
  for name in "${!bg_pid[@]}"; do kill_tree "${bg_pid[$name]}"; done
  wait 2>/dev/null || true
  echo "=== times ==="
  printf '%s\n' "${times[@]}"
  [ "$status" -eq 0 ] || echo "test: failed (exit status $status)"
  rm -rf "$logs"
  exit "$status"
}
trap finish EXIT

# step NAME CMD...: runs a step in the foreground.
step() {
  local name=$1 start
  shift
  echo "=== ${name} ==="
  start=$(date +%s)
  "$@"
  times+=("$(printf '%-16s %5d s' "$name" $(($(date +%s) - start)))")
}

# timed NAME CMD...: runs CMD inside a background step and notes its time
# there, for join to show.
timed() {
  local name=$1 start
  shift
  start=$(date +%s)
  "$@" || return
  echo "=== time ${name} $(($(date +%s) - start))"
}
export -f timed

# background NAME CMD...: starts a step beside the foreground ones, at a
# lower priority, with its output kept for join.
background() {
  local name=$1
  shift
  echo "=== ${name} (in the background) ==="
  (
    start=$(date +%s)
    status=0
    renice -n 10 -p "$BASHPID" >/dev/null
    "$@" || status=$?
    echo $(($(date +%s) - start)) >"$logs/$name.time"
    exit "$status"
  ) >"$logs/$name.log" 2>&1 &
  bg_pid[$name]=$!
}

# join NAME: waits for a background step, shows its output and fails when
# it failed.
join() {
  local name=$1 status=0
  wait "${bg_pid[$name]}" || status=$?
  unset "bg_pid[$name]"
  echo "=== ${name} (done) ==="
  cat "$logs/$name.log"
  local part seconds
  while read -r _ _ part seconds; do
    times+=("$(printf '%-16s %5d s (background)' "$part" "$seconds")")
  done < <(grep '^=== time ' "$logs/$name.log" || true)
  times+=("$(printf '%-16s %5d s (background)' "$name" "$(cat "$logs/$name.time" 2>/dev/null || echo 0)")")
  if [ "$status" -ne 0 ]; then
    echo "${name}: failed (exit status $status)" >&2
    exit "$status"
  fi
}

build_preset() {
  cmake --preset "$1" -DTAVRO_WERROR=ON >/dev/null
  cmake --build --preset "$1"
}

step install-deps bash -c 'bash scripts/install-deps.sh && bash scripts/windows-deps.sh sources'
step build-default build_preset default

# The suites that follow know how to split their build from their run;
# any other script in scripts/test.d runs as a whole, in name order.
known=(fuzz lint packages page window windows)

if [ "${TAVRO_QUICK:-0}" != 1 ]; then
  background build-asan build_preset asan
  step test-default ctest --preset default
  join build-asan
  background build-tsan build_preset tsan
  step test-asan ctest --preset asan
  join build-tsan
  background build-fuzz bash scripts/test.d/fuzz.sh build
  step test-tsan ctest --preset tsan
  join build-fuzz
else
  background build-fuzz bash scripts/test.d/fuzz.sh build
  step test-default ctest --preset default
  join build-fuzz
fi
# clang-tidy, then the Windows dependencies and cross build, beside the
# fuzzers and the suites that drive a browser, a window or the packages.
background lint+windows-build bash -c \
  'timed lint bash scripts/test.d/lint.sh && timed windows-build bash scripts/windows-test.sh build'
step fuzz bash scripts/test.d/fuzz.sh run
step packages bash scripts/test.d/packages.sh
step page bash scripts/test.d/page.sh
step window bash scripts/test.d/window.sh
for extra in scripts/test.d/*.sh; do
  name=$(basename "$extra" .sh)
  [[ " ${known[*]} " == *" $name "* ]] && continue
  step "$name" bash "$extra"
done
join lint+windows-build
step windows bash scripts/windows-test.sh test
