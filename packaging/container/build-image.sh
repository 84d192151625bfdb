#!/usr/bin/env bash
# Builds the orvane container image from a configured build tree, with
# podman and without any registry: the image starts FROM scratch and gets
# the stripped service, tini, the shared libraries the two load (as the
# build machine's loader resolves them) and the licence files of the Debian
# packages those come from.
#
#   bash packaging/container/build-image.sh [--tag NAME] [--no-build] [BUILD_DIR]
#
# BUILD_DIR defaults to build/release; the binary is brought up to date
# first unless --no-build says it is. NAME defaults to orvane:<version>, the name
# examples/kubernetes/daemonset.yaml uses. Needs podman, tini, binutils and
# dpkg (scripts/deps.sh container installs them).
#
# The image is labelled with its version, source address (the CMake cache
# variable ORVANE_SOURCE_URL), licence and, in a checkout without
# uncommitted changes, the commit. Its time stamps come from
# SOURCE_DATE_EPOCH or else the commit's time, so that a rebuild of the same
# binary gives the same image.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
tag=
build_dir=
rebuild=1
while [ $# -gt 0 ]; do
  case "$1" in
    --tag) tag=${2:?--tag needs a name}; shift 2 ;;
    --tag=*) tag=${1#--tag=}; shift ;;
    --no-build) rebuild=; shift ;;
    -h|--help) sed -n '2,20s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) build_dir=$1; shift ;;
  esac
done
build_dir=${build_dir:-$source_dir/build/release}
podman=${ORVANE_PODMAN:-podman}

for tool in "$podman" strip ldd dpkg cmake; do
  command -v "$tool" >/dev/null || { echo "build-image: $tool is missing" >&2; exit 1; }
done
tini=/usr/bin/tini
[ -x "$tini" ] || { echo "build-image: $tini is missing (Debian package tini)" >&2; exit 1; }

env_file=$build_dir/packaging/image.env
[ -f "$env_file" ] || { echo "build-image: no $env_file: configure the build tree first (cmake --preset release)" >&2; exit 1; }
version= source_url= binary=
while IFS='=' read -r key value; do
  case "$key" in
    ORVANE_VERSION) version=$value ;;
    ORVANE_SOURCE_URL) source_url=$value ;;
    ORVANE_BINARY) binary=$value ;;
  esac
done <"$env_file"
tag=${tag:-orvane:$version}

[ -n "$rebuild" ] && cmake --build "$build_dir" --target orvane >/dev/null
[ -x "$binary" ] || { echo "build-image: $binary is missing: build the tree first" >&2; exit 1; }

# --- the root file system ------------------------------------------------
stage=$build_dir/packaging/image
rm -rf "$stage"
rootfs=$stage/rootfs
mkdir -p "$rootfs"

install -D -m 0755 /dev/null "$rootfs/usr/bin/orvane"
strip --strip-all -o "$rootfs/usr/bin/orvane" "$binary"
install -D -m 0755 "$tini" "$rootfs/usr/bin/tini"

# The libraries both programs load, at the paths the loader finds them on
# this machine (the interpreter's path is written into the programs).
libraries() {
  ldd "$1" | awk '
    /not found/ { print "missing " $1; next }
    $2 == "=>" && $3 ~ /^\// { print $3; next }
    $1 ~ /^\// { print $1 }'
}
declare -A shipped=()
for program in "$binary" "$tini"; do
  while read -r lib; do
    case "$lib" in missing\ *) echo "build-image: $program needs ${lib#missing }, which is not here" >&2; exit 1 ;; esac
    [ -n "${shipped[$lib]:-}" ] && continue
    shipped[$lib]=1
    install -D -m 0755 "$(readlink -f "$lib")" "$rootfs$lib"
  done < <(libraries "$program")
done

# Licence files: orvane's own, and the Debian copyright file of every
# package a shipped file comes from.
install -D -m 0644 "$source_dir/packaging/copyright" "$rootfs/usr/share/doc/orvane/copyright"
package_of() {
  local path out
  for path in "$1" "$(readlink -f "$1")"; do
    if out=$(dpkg -S "$path" 2>/dev/null); then
      echo "${out%%:*}"
      return 0
    fi
  done
  return 1
}
for file in "$tini" "${!shipped[@]}"; do
  package=$(package_of "$file") ||
    { echo "build-image: no Debian package owns $file, so its licence cannot go into the image" >&2; exit 1; }
  doc=/usr/share/doc/$package
  [ -f "$doc/copyright" ] || { echo "build-image: $doc/copyright is missing" >&2; exit 1; }
  # Packages built from one source share one folder through a link.
  if [ -L "$doc" ]; then
    [ -e "$rootfs$doc" ] || { mkdir -p "$rootfs${doc%/*}"; ln -s "$(readlink "$doc")" "$rootfs$doc"; }
    doc=$(readlink -f "$doc")
  fi
  [ -f "$rootfs$doc/copyright" ] || install -D -m 0644 "$doc/copyright" "$rootfs$doc/copyright"
done

# --- the image -----------------------------------------------------------
args=(--file "$here/Containerfile" --tag "$tag"
      --build-arg "ORVANE_VERSION=$version" --build-arg "ORVANE_SOURCE=$source_url")
timestamp=${SOURCE_DATE_EPOCH:-}
if git -C "$source_dir" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  [ -n "$timestamp" ] || timestamp=$(git -C "$source_dir" log -1 --format=%ct)
  if git -C "$source_dir" diff --quiet HEAD -- 2>/dev/null; then
    args+=(--label "org.opencontainers.image.revision=$(git -C "$source_dir" rev-parse HEAD)")
  else
    echo "build-image: uncommitted changes, so the image names no revision" >&2
  fi
fi
[ -n "$timestamp" ] && args+=(--timestamp "$timestamp")

"$podman" build --quiet --layers=false "${args[@]}" "$stage" >/dev/null
echo "built $tag: $("$podman" image inspect --format '{{.Id}} {{.Size}}' "$tag" | awk '{ printf "%.12s, %d bytes", $1, $2 }')"
