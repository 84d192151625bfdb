#!/usr/bin/env bash
# Formats the tree, or with --check (what CI runs) lists what it would change
# and fails if anything would change or the Python lint finds a fault:
#
#   C and C++    clang-format 14 with the repository's .clang-format
#   JavaScript   prettier with .prettierrc.json; .prettierignore lists what
#                it leaves alone (a "pending" block: files not formatted yet)
#   Python       pyright with pyrightconfig.json: a lint at pyflakes' level,
#                no formatting
#
# The three are pinned in scripts/format/package.json (and its lockfile) and
# installed from npm by `scripts/deps.sh format`. The clang-format there is a
# static build of 14.0.0, so the verdict is the same on Debian 12 and 13,
# whose own clang-format 14 and 19 read the same options differently.
#
# --pending formats the files in .prettierignore's pending block too.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=write
case "${1:-}" in
  --check) mode=check ;;
  --pending) mode=pending ;;
  "") ;;
  *)
    echo "usage: bash scripts/format.sh [--check | --pending]" >&2
    exit 2
    ;;
esac

bash scripts/deps.sh format
tools=scripts/format/node_modules
clang_format=$tools/clang-format/bin/linux_x64/clang-format
prettier=(node "$tools/prettier/bin/prettier.cjs" --log-level warn)
pyright=(node "$tools/pyright/index.js" --project pyrightconfig.json)

listed() {
  find src tests fuzz bench examples web scripts packaging -type d \( -name node_modules -o -name build \) -prune -o \
    -type f \( "$@" \) -print | sort
}
mapfile -t cpp < <(listed -name '*.cpp' -o -name '*.h' -o -name '*.c')
mapfile -t js < <(listed -name '*.js' -o -name '*.mjs' -o -name '*.cjs')

status=0
case $mode in
  check)
    "$clang_format" --dry-run -Werror "${cpp[@]}" || status=1
    "${prettier[@]}" --ignore-path .prettierignore --check "${js[@]}" || status=1
    "${pyright[@]}" >"${TMPDIR:-/tmp}/orvane-pyright.$$" 2>&1 || {
      cat "${TMPDIR:-/tmp}/orvane-pyright.$$"
      status=1
    }
    rm -f "${TMPDIR:-/tmp}/orvane-pyright.$$"
    [ "$status" -eq 0 ] &&
      echo "format: ${#cpp[@]} C/C++ files as clang-format 14 writes them, JavaScript as prettier writes it" \
        "(outside .prettierignore), Python clean for pyright"
    ;;
  write | pending)
    "$clang_format" -i "${cpp[@]}"
    ignore=.prettierignore
    if [ "$mode" = pending ]; then
      ignore=$(mktemp)
      sed '/^# pending/,$d' .prettierignore >"$ignore"
    fi
    "${prettier[@]}" --ignore-path "$ignore" --write "${js[@]}" >/dev/null
    [ "$mode" = pending ] && rm -f "$ignore"
    "${pyright[@]}" || status=1
    ;;
esac
exit "$status"
