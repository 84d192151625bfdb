#!/usr/bin/env bash
# Builds everything and runs every test: unit, black-box and browser suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release -j2 "$@"
