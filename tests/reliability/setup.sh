#!/usr/bin/env bash
# Installs what the reliability suites need, only when it is missing:
# fuse3 (fusermount3 and the kernel-side helpers), Debian's python3-fusepy
# for the blocking test file system, and wrk for the soak load.
# Usage: setup.sh [fuse] [wrk]   (no arguments: everything)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# Several suites may start at once under ctest -j; the script is the lock.
exec 9<"$here/setup.sh"
flock 9

want=("$@")
[ ${#want[@]} -eq 0 ] && want=(fuse wrk)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for w in "${want[@]}"; do
  case "$w" in
    fuse)
      installed fuse3 || missing+=(fuse3)
      installed python3-fusepy || missing+=(python3-fusepy)
      ;;
    wrk)
      command -v wrk >/dev/null 2>&1 || missing+=(wrk)
      ;;
    *)
      echo "setup: unknown component $w" >&2
      exit 2
      ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
  "${missing[@]}" </dev/null >/dev/null
