#!/usr/bin/env bash
# Brings in what the browser suite needs, installing only what is missing:
# Debian's Chromium, Node.js and npm, then the pinned playwright-core in
# tests/browser/node_modules. No browser is ever downloaded: the suite drives
# /usr/bin/chromium.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

# Two suites set up at once (two build trees under one ctest run, say) would
# race in apt and npm; the script itself serves as the lock.
exec 9<"$here/setup.sh"
flock 9

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
# A Node.js that was not installed from Debian can bring its own npm; Debian's
# npm package would then only fight over the same files.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ -x /usr/bin/chromium ] || missing+=(chromium)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}" >/dev/null
fi

# Installed only when the pinned version is not already there, so a warm
# machine never talks to the registry.
wanted="$(node -p 'require("./package.json").dependencies["playwright-core"]')"
have="$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch { "" }')"
if [ "$have" != "$wanted" ]; then
  echo "setup: installing playwright-core $wanted" >&2
  npm install --no-audit --no-fund --no-package-lock --no-save --loglevel=error
fi
