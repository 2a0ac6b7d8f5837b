#!/usr/bin/env bash
# Installs what is missing and builds the release configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default
