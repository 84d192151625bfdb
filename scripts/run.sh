#!/usr/bin/env bash
# Builds the optimised service and runs it in the foreground with the
# environment's PORT and STORAGE_PATHS (defaults :6060 and "/").
set -euo pipefail
cd "$(dirname "$0")/.."
# curl: to ask it, as the README shows.
bash scripts/deps.sh build curl
cmake --preset release >/dev/null
cmake --build --preset release --target orvane
exec ./build/release/orvane
