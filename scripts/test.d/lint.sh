#!/usr/bin/env bash
# Naming and the thread-safety analysis over every source (scripts/lint.sh).
set -euo pipefail
exec bash "$(dirname "$0")/../lint.sh"
