#!/usr/bin/env bash
# Runs every test: installs the packages, builds from scratch, runs the test
# suite, then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and ThreadSanitizer. Set TAVRO_QUICK=1 to skip the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

run_preset() {
  local preset=$1
  echo "=== ${preset} build ==="
  cmake --preset "${preset}" -DTAVRO_WERROR=ON >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}"
}

run_preset default
if [ "${TAVRO_QUICK:-0}" != 1 ]; then
  run_preset asan
  run_preset tsan
fi
# Extra suites (browser, window, fuzz, the Windows build under Wine) hook in here.
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "=== ${extra} ==="
  bash "$extra"
done
