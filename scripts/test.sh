#!/usr/bin/env bash
# Builds everything and runs the tests: every suite, through the `release`
# workflow preset (configure, build, test; CMakePresets.json), or, with
# arguments, those tests that the arguments select (they go to ctest, e.g.
# `-R e2e`). What the selected tests need is installed before the first test
# starts, which takes a configured tree to list them.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/timing.sh
timed "install (build)" bash scripts/deps.sh build
cmake --preset release >/dev/null
timed "install (tests)" bash scripts/deps.sh --tests release "$@"
if [ $# -eq 0 ]; then
  timed_workflow release
else
  timed "build (release)" cmake --build --preset release
  timed "tests (release)" ctest --preset release "$@"
fi
