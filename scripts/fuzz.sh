#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (seconds,
# default 60) from the committed seed corpus. New inputs go to a scratch
# corpus; a crash leaves its input in build/fuzz/artifacts and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/timing.sh
seconds=${1:-60}
bash scripts/deps.sh build clang
cmake --preset fuzz >/dev/null
timed "build (fuzz)" cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
# Every fuzz/NAME_fuzz.cpp is a target (fuzz/CMakeLists.txt builds them by
# the same rule) with its seeds in fuzz/corpus/NAME.
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  target=${name}_fuzz
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || { echo "fuzz: $target has no seeds in $seeds" >&2; exit 1; }
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  ./build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work" "$seeds" 2>&1 |
    grep -E "^(stat::|INFO: seed corpus|==|SUMMARY|#[0-9]+ *DONE)" || true
  if ls build/fuzz/artifacts/crash-* build/fuzz/artifacts/timeout-* build/fuzz/artifacts/leak-* >/dev/null 2>&1; then
    echo "fuzzing $target found a failing input:" >&2
    ls build/fuzz/artifacts >&2
    exit 1
  fi
done
