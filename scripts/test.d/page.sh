#!/usr/bin/env bash
# The desktop window's page in headless Chromium, driven by Playwright under
# node's test runner, with the page's host functions scripted. Uses the page
# as a build generated it (build/default, else a build of its own).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

if [ ! -x /usr/bin/chromium ]; then
  apt-get install -y -q --no-install-recommends chromium
fi

build=${TAVRO_PAGE_BUILD:-}
if [ -z "$build" ]; then
  if [ -f build/default/CMakeCache.txt ]; then
    build=build/default
  else
    build=build/ui-page
    cmake -S . -B "$build" -G Ninja -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCHMARKS=OFF >/dev/null
  fi
fi
cmake --build "$build" --target tavro_desktop_page
site_host=$(sed -n 's/^TAVRO_SITE_HOST:STRING=//p' "$build/CMakeCache.txt")

cd src/desktop/tests/page
npm ci --no-audit --no-fund --loglevel=error
PAGE_HTML="$PWD/../../../../$build/src/desktop/page.html" SITE_HOST="$site_host" node --test
