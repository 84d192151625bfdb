#!/usr/bin/env bash
# Runs the browser suite against the built service: the named test files
# (e.g. fleet.test.mjs), or every *.test.mjs here.
# Usage: ORVANE_BIN=path/to/orvane tests/browser/run.sh [FILE.test.mjs]...
# Needs Debian's chromium, Node.js and the npm packages pinned in
# package.json, which `bash scripts/deps.sh browser` installs (scripts/test.sh
# does that before any test starts); the fleet test also mounts FUSE file
# systems (`bash scripts/deps.sh reliability`).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ORVANE_BIN:?set ORVANE_BIN to the built service binary}"
cd "$here"
missing=()
command -v node >/dev/null 2>&1 || missing+=(node)
[ -x /usr/bin/chromium ] || missing+=(/usr/bin/chromium)
if [ ${#missing[@]} -eq 0 ]; then
  read -ra stale < <(node stale-pins.cjs) || true
  missing+=("${stale[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing ${missing[*]}: \`bash scripts/deps.sh browser\` installs it" >&2
  exit 1
fi
[ $# -gt 0 ] || set -- *.test.mjs
status=0
for test in "$@"; do
  node "$test" || status=1
done
exit $status
