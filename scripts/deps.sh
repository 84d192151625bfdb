#!/usr/bin/env bash
# The one place that installs what building and testing need: Debian packages,
# and the npm packages of the browser suite. Only what is missing is installed,
# so a warm machine asks no registry. The scripts call it before they build or
# start ctest; no test installs anything, because tests run in parallel.
#
# Usage: bash scripts/deps.sh [GROUP | PACKAGE]...    (no argument: build)
#        bash scripts/deps.sh --tests PRESET [CTEST ARGS]...
#        bash scripts/deps.sh --groups
#
#   build        the compiler, CMake, Ninja, GoogleTest, Dragonbox, and python3
#                (configuring the tests looks for it)
#   e2e          what the black-box suites run (python3, ss)
#   browser      Debian's Chromium, Node.js and npm, FUSE 3 with python3-fusepy
#                (the fleet page's test mounts volumes that fill); then the npm
#                packages pinned in tests/browser/package.json, in tests/browser
#   packaging    dpkg-dev, lintian, systemd's analyzers, groff, python3-yaml
#   reliability  FUSE 3 with python3-fusepy, wrk
#   container    podman with runc and catatonit (its pod infra), tini and
#                binutils for the image, debootstrap, dpkg-dev and file
#                (cpack), python3-yaml
#   docs         what the documentation's commands use: kubectl (Debian's
#                kubernetes-client, or one already installed), git, curl,
#                python3-yaml, and what the package and image commands need
#                (the container group's packages)
#   format       Node.js and npm; then the formatters pinned in
#                scripts/format/package.json (clang-format 14, prettier,
#                pyright), in scripts/format, from its lockfile
#   bench        Debian's prometheus (server and promtool) and Node.js: the
#                forecast's benchmark against the rules users copy
#   clang        the release's own clang with its sanitizer and libFuzzer
#                runtimes (clang 14 on Debian 12, 19 on Debian 13), and LLVM's
#                tools, whose llvm-symbolizer puts names and lines into
#                sanitizer reports
# Any other word is a Debian package name.
#
# --tests installs the groups that the tests `ctest --preset PRESET -N ARGS`
# selects need, from a configured PRESET: a test named GROUP.something needs
# GROUP when GROUP is one of the above. --groups lists the group names.
#
# A group is a line in the table below: add one there. An entry PKG:COMMAND
# is met by COMMAND alone (a Node.js installed from elsewhere brings its own
# npm, and Debian's npm package would fight over its files).
#
# Installing waits up to DEPS_LOCK_TIMEOUT seconds (default 600) for another
# apt-get or dpkg to let go of the package database, and says which process
# it waits for.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

declare -A groups=(
  [build]="cmake ninja-build g++ libgtest-dev libdragonbox-dev python3"
  [e2e]="python3 iproute2"
  [browser]="chromium nodejs:node npm:npm fuse3 python3-fusepy"
  [packaging]="dpkg-dev lintian systemd python3 python3-yaml groff-base curl"
  [reliability]="python3 fuse3 python3-fusepy wrk"
  [container]="podman runc catatonit tini binutils debootstrap dpkg-dev file python3 python3-yaml"
  [clang]="clang libclang-rt-dev llvm"
  [docs]="kubernetes-client:kubectl git curl python3 python3-yaml podman runc catatonit tini binutils debootstrap dpkg-dev file"
  [format]="nodejs:node npm:npm"
  [bench]="prometheus nodejs:node"
)

say() { echo "deps: $*" >&2; }

if [ "${1:-}" = --groups ]; then
  printf '%s\n' "${!groups[@]}" | sort
  exit 0
fi

# --tests PRESET ARGS: the groups named by the selected tests' first word.
if [ "${1:-}" = --tests ]; then
  preset=${2:?--tests needs a configured preset}
  shift 2
  mapfile -t wanted < <(cd "$root" && ctest --preset "$preset" -N "$@" |
    sed -n 's/^ *Test *#[0-9]*: \([A-Za-z0-9_-]*\)\..*/\1/p' | sort -u)
  selected=()
  for w in "${wanted[@]}"; do
    [ -n "${groups[$w]:-}" ] && selected+=("$w")
  done
  [ ${#selected[@]} -eq 0 ] && exit 0
  exec bash "$0" "${selected[@]}"
fi

[ $# -eq 0 ] && set -- build

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
browser=
format=
for word in "$@"; do
  entries=${groups[$word]:-$word}
  [ "$word" = browser ] && browser=1
  [ "$word" = format ] && format=1
  for entry in $entries; do
    pkg=${entry%%:*}
    if [ "$entry" != "$pkg" ]; then
      command -v "${entry#*:}" >/dev/null 2>&1 && continue
    fi
    installed "$pkg" || missing+=("$pkg")
  done
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

# Prints "PID (COMMAND LINE)" of a process that holds a lock on the file, if
# one does: dpkg and apt take POSIX locks, which /proc/locks lists by device
# and inode.
lock_holder() {
  [ -e "$1" ] || return 1
  local id
  id=$(stat -c '%Hd %Ld %i' "$1" | awk '{printf "%02x:%02x:%s", $1, $2, $3}')
  local pid
  pid=$(awk -v id="$id" '$6 == id && $5 > 0 {print $5; exit}' /proc/locks 2>/dev/null)
  [ -n "$pid" ] || return 1
  echo "$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ $//'))"
}

# Waits until no apt-get or dpkg holds the package database or the package
# lists, or the deadline passes; says once what it waits for.
wait_for_package_locks() {
  local deadline=$1 told=
  local locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
  while :; do
    local busy= f holder
    for f in "${locks[@]}"; do
      if holder=$(lock_holder "$f"); then busy="$f, held by process $holder"; break; fi
    done
    [ -z "$busy" ] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      say "gave up waiting for $busy"
      return 1
    fi
    [ -z "$told" ] && say "waiting up to $((deadline - $(date +%s))) s for $busy"
    told=1
    sleep 1
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  timeout=${DEPS_LOCK_TIMEOUT:-600}
  deadline=$(($(date +%s) + timeout))
  # One installer at a time from any checkout on this machine (from this
  # checkout only, without the rights to make the shared lock file).
  lock=/var/lock/orvane-deps.lock
  { [ -w /var/lock ] && : >>"$lock"; } || lock=$0
  exec 9<"$lock"
  if ! flock -n 9; then
    say "waiting up to $timeout s for another scripts/deps.sh to finish"
    flock -w "$timeout" 9 || { say "gave up waiting for another scripts/deps.sh"; exit 1; }
    # It may have installed what is missing here too.
    exec 9>&-
    exec bash "$0" "$@"
  fi
  wait_for_package_locks "$deadline"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  left=$((deadline - $(date +%s)))
  [ "$left" -lt 60 ] && left=60
  apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$left" -qq)
  "${apt[@]}" update || say "apt-get update failed; trying with the package lists as they are"
  wait_for_package_locks "$deadline"
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

# The browser driver and anything else pinned in tests/browser/package.json,
# installed only when a pinned version is not there yet.
if [ -n "$browser" ]; then
  cd "$root/tests/browser"
  stale=$(node stale-pins.cjs)
  if [ -n "$stale" ]; then
    say "installing $stale (npm) in tests/browser"
    npm install --no-audit --no-fund --no-package-lock --no-save --loglevel=error </dev/null
  fi
fi

# The formatters pinned in scripts/format/package.json, installed from its
# lockfile only when a pinned version is not there yet.
if [ -n "$format" ]; then
  cd "$root/scripts/format"
  stale=$(node -e '
    const pinned = require("./package.json").dependencies;
    const have = (n) => { try { return require(`./node_modules/${n}/package.json`).version; } catch { return ""; } };
    console.log(Object.entries(pinned).filter(([n, v]) => have(n) !== v).map(([n, v]) => `${n}@${v}`).join(" "));')
  if [ -n "$stale" ]; then
    say "installing $stale (npm) in scripts/format"
    npm ci --no-audit --no-fund --loglevel=error </dev/null
  fi
fi
