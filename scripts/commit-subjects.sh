#!/usr/bin/env bash
# Checks that every commit subject since the check began is under 72
# characters (the detail goes in the body). Commits before BASE are left
# as they are: history is never rewritten. A clone without BASE (a shallow
# one) has nothing to check against and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
# A fresh machine may have no git yet; the check runs before the tests
# install theirs.
command -v git >/dev/null || bash scripts/deps.sh git
BASE=da24c70d565c991b870f845e0c85dd7c50e09e05
if ! git cat-file -e "$BASE^{commit}" 2>/dev/null; then
  echo "commit subjects: not checked: $BASE is not in this clone"
  exit 0
fi
long=$(git log --format='%h %s' "$BASE..HEAD" | awk '{ s = substr($0, index($0, " ") + 1); if (length(s) >= 72) print length(s) ": " $0 }')
if [ -n "$long" ]; then
  echo "commit subjects of 72 characters or more (put the detail in the body):"
  echo "$long"
  exit 1
fi
echo "commit subjects: $(git rev-list --count "$BASE..HEAD") since ${BASE:0:7}, each under 72 characters"
