#!/usr/bin/env bash
# The sanitizer builds and the fuzz targets, as CI runs them after the
# README's test command. A sanitizer finding or a fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/timing.sh
timed "install (clang)" bash scripts/deps.sh build clang

# The asan and tsan test presets leave out the heavy load and browser suites,
# which under a sanitizer would measure the sanitizer.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  timed "install (tests, $preset)" bash scripts/deps.sh --tests "$preset"
  timed_workflow "$preset"
done

timed "fuzzing" bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
