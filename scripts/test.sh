#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs every test.
# Tests that draw pages need a display: without one, Xvfb is started for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset asan
cmake --build --preset asan
source scripts/xvfb.sh
start_xvfb
trap stop_xvfb EXIT
ctest --preset asan
