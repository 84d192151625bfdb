#!/usr/bin/env bash
# Formats the C and C++ sources with the repository's .clang-format, or with
# --check (what CI runs) lists what it would change and fails if anything.
#
# The verdict is clang-format 14's, Debian 12's, installed by
# `scripts/deps.sh format`. Debian 13's clang-format 19 reads the same options
# differently in places (no blank before the braces of `struct statfs st {}`,
# a one-line block `{ ... }` broken into lines), and no option makes the two
# agree without reformatting much of the tree, so one version judges; on
# another release --check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
check=
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *)
    echo "usage: bash scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

release=$(. /etc/os-release && echo "${ID:-}-${VERSION_ID:-}")
if [ "$release" != debian-12 ]; then
  echo "format: not checked on $release: the formatting is clang-format 14's (Debian 12), see scripts/format.sh"
  [ -n "$check" ] && exit 0
  exit 1
fi
bash scripts/deps.sh format

mapfile -t files < <(find src tests fuzz bench examples web -type d \( -name node_modules -o -name build \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort)
if [ -n "$check" ]; then
  clang-format-14 --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files as clang-format 14 writes them"
else
  clang-format-14 -i "${files[@]}"
fi
