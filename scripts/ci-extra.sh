#!/usr/bin/env bash
# The sanitizer builds and the fuzz targets, as CI runs them after the
# README's test command. A sanitizer finding or a fuzzer crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev

# The heavy load and browser suites stay with the optimised build; under a
# sanitizer they would measure the sanitizer.
exclude='browser|packaging|soak|many_clients'

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2 -E "$exclude"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j2 -E "$exclude"

bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
