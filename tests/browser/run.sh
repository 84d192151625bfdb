#!/usr/bin/env bash
# Runs the browser suite: installs what is missing, then drives the dashboard.
# Usage: ORVANE_BIN=path/to/orvane tests/browser/run.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ORVANE_BIN:?set ORVANE_BIN to the built service binary}"
bash "$here/setup.sh"
cd "$here"
exec node dashboard.test.mjs
