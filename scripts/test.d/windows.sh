#!/usr/bin/env bash
# The Windows build: cross-built with MinGW-w64, every test of it under Wine.
set -euo pipefail
exec bash "$(dirname "$0")/../windows-test.sh"
