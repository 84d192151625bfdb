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
for pair in head_parser_fuzz:head connection_fuzz:connection json_string_fuzz:json service_fuzz:service; do
  target=${pair%%:*}
  seeds=fuzz/corpus/${pair##*:}
  work=build/fuzz/corpus/${pair##*:}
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
