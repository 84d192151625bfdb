#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks it:
# control fields, lintian, the files it ships, the maintainer scripts, the
# systemd unit (with the offline analyzers only: systemd need not be
# running), the packaged binary serving on loopback, and the Kubernetes
# example.
#
# Environment: ORVANE_BUILD_DIR (the build tree), ORVANE_SOURCE_DIR,
# ORVANE_VERSION, and optionally ORVANE_CPACK (the cpack of the CMake that
# configured the tree).
set -euo pipefail

build_dir=${ORVANE_BUILD_DIR:?ORVANE_BUILD_DIR must name the build tree}
source_dir=${ORVANE_SOURCE_DIR:?ORVANE_SOURCE_DIR must name the source tree}
version=${ORVANE_VERSION:?ORVANE_VERSION must name the project version}
cpack=${ORVANE_CPACK:-cpack}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# --- tools -----------------------------------------------------------------
# Installed beforehand by `bash scripts/deps.sh packaging` (scripts/test.sh
# does that before any test starts; tests never install, they run in
# parallel). Debian's own python, which is where python3-yaml installs.
python=/usr/bin/python3
for tool in cpack dpkg-deb lintian systemd-analyze groff curl "$python"; do
  [ "$tool" = cpack ] && tool=$cpack
  command -v "$tool" >/dev/null ||
    { echo "missing tool: $tool (bash scripts/deps.sh packaging installs it)" >&2; exit 1; }
done
"$python" -c 'import yaml' 2>/dev/null ||
  { echo "missing python3-yaml (bash scripts/deps.sh packaging installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-packaging.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package -----------------------------------------------------------
# A private output directory: nothing is written next to other tests' files.
if ! (cd "$build_dir" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack did not build the package" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$work/out/orvane_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls -l "$work/out" >&2
  echo "FAIL: no $(basename "$deb")" >&2
  exit 1
fi
pass "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvane ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
# Filled in by dpkg-shlibdeps from the binary's libraries.
case "$(field Depends)" in
  *libc6*) pass "Depends: $(field Depends)" ;;
  *) fail "Depends lacks libc6: '$(field Depends)'" ;;
esac

# --- lintian ---------------------------------------------------------------
# lintian exits 2 when it finds errors (its default --fail-on) and 1 when
# it cannot do its work.
lintian_status=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -E '^[EW]: ' "$work/lintian.log" || true
if [ "$lintian_status" -eq 2 ] || grep -q '^E: ' "$work/lintian.log"; then
  fail "lintian reports errors"
elif [ "$lintian_status" -ne 0 ]; then
  cat "$work/lintian.log" >&2
  fail "lintian did not run (status $lintian_status)"
else
  pass "lintian: no errors, $(grep -c '^W: ' "$work/lintian.log" || true) warnings"
fi

# --- contents --------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/orvane usr/lib/systemd/system/orvane.service etc/default/orvane \
         usr/share/man/man8/orvane.8.gz usr/share/doc/orvane/copyright; do
  [ -f "$root/$f" ] || fail "package lacks /$f"
done
[ -x "$root/usr/bin/orvane" ] || fail "/usr/bin/orvane is not executable"
if readelf -S "$root/usr/bin/orvane" | grep -qE '\.(symtab|debug_info)'; then
  fail "/usr/bin/orvane is not stripped"
fi
cmp -s "$root/usr/lib/systemd/system/orvane.service" "$source_dir/packaging/orvane.service" ||
  fail "packaged unit differs from packaging/orvane.service"
# Every setting in the settings file is commented out, and both are named.
if grep -vE '^\s*(#|$)' "$root/etc/default/orvane"; then
  fail "/etc/default/orvane sets something instead of documenting it"
fi
for name in PORT STORAGE_PATHS; do
  grep -qE "^#$name=" "$root/etc/default/orvane" || fail "/etc/default/orvane does not show $name"
done
# Compressed with -9n: the same bytes as a fresh compression of the source.
gzip -9nc "$source_dir/packaging/orvane.8" | cmp -s - "$root/usr/share/man/man8/orvane.8.gz" ||
  fail "orvane.8.gz is not the -9n compression of packaging/orvane.8 (is the build tree up to date?)"
if ! zcat "$root/usr/share/man/man8/orvane.8.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>"$work/groff.log" ||
   [ -s "$work/groff.log" ]; then
  cat "$work/groff.log" >&2
  fail "the man page does not format cleanly"
fi
if command -v mandoc >/dev/null; then
  zcat "$root/usr/share/man/man8/orvane.8.gz" >"$work/orvane.8"
  mandoc -Tlint "$work/orvane.8" >&2 || fail "mandoc -Tlint complains about the man page"
fi
copyright="$root/usr/share/doc/orvane/copyright"
head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -q '^License: MIT$' "$copyright" || fail "copyright does not name the MIT license"
pass "package contents"

# --- control area and maintainer scripts ------------------------------------
ctrl="$work/control"
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = /etc/default/orvane ] ||
  fail "conffiles is '$(cat "$ctrl/conffiles" 2>/dev/null)', not /etc/default/orvane"
for s in postinst prerm postrm; do
  [ -x "$ctrl/$s" ] || fail "$s is missing or not executable"
  sh -n "$ctrl/$s" || fail "$s is not valid sh"
done

# Runs a maintainer script with recording stand-ins for the systemd helpers
# and prints what they were asked to do, one call a line.
fake="$work/fakebin"
mkdir -p "$fake"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$ORVANE_CALLS"\n' "$tool" >"$fake/$tool"
  chmod +x "$fake/$tool"
done
calls() {
  : >"$work/calls"
  ORVANE_CALLS="$work/calls" PATH="$fake:$PATH" "$ctrl/$1" "${@:2}" || fail "$* exited non-zero"
  cat "$work/calls"
}
expect_calls() {
  local what=$1 expected=$2 got
  got=$(calls "${@:3}")
  [ "$got" = "$expected" ] || fail "$what: expected calls
$expected
got
$got"
}
# Whether the scripts start and stop the unit depends on systemd running.
if [ -d /run/systemd/system ]; then
  reload='systemctl --system daemon-reload'
  expect_calls "postinst on install" "deb-systemd-helper unmask orvane.service
deb-systemd-helper --quiet was-enabled orvane.service
deb-systemd-helper enable orvane.service
$reload
deb-systemd-invoke start orvane.service" postinst configure
  expect_calls "postinst on upgrade" "deb-systemd-helper unmask orvane.service
deb-systemd-helper --quiet was-enabled orvane.service
deb-systemd-helper enable orvane.service
$reload
deb-systemd-invoke restart orvane.service" postinst configure 0.0.9
  expect_calls "prerm on remove" "deb-systemd-invoke stop orvane.service" prerm remove
  expect_calls "postrm on remove" "$reload
deb-systemd-helper mask orvane.service" postrm remove
else
  expect_calls "postinst on install" "deb-systemd-helper unmask orvane.service
deb-systemd-helper --quiet was-enabled orvane.service
deb-systemd-helper enable orvane.service" postinst configure
  expect_calls "prerm on remove" "" prerm remove
  expect_calls "postrm on remove" "deb-systemd-helper mask orvane.service" postrm remove
fi
expect_calls "prerm on upgrade" "" prerm upgrade "$version"
expect_calls "postrm on purge" "deb-systemd-helper purge orvane.service
deb-systemd-helper unmask orvane.service" postrm purge
pass "control area and maintainer scripts"

# --- the unit ----------------------------------------------------------------
# A copy whose ExecStart names the extracted binary, so that verify can
# check it; MANPATH lets it find the packaged man page that Documentation=
# points at. verify exits 0 on warnings such as unknown keys, so any output
# counts as a failure.
unit_dir="$work/unit"
mkdir -p "$unit_dir"
sed "s|^ExecStart=/usr/bin/orvane\$|ExecStart=$root/usr/bin/orvane|" \
  "$root/usr/lib/systemd/system/orvane.service" >"$unit_dir/orvane.service"
grep -q "^ExecStart=$root/usr/bin/orvane\$" "$unit_dir/orvane.service" ||
  fail "the unit's ExecStart is not /usr/bin/orvane"
if (cd "$unit_dir" && MANPATH="$root/usr/share/man" SYSTEMD_LOG_COLOR=0 \
      systemd-analyze verify --man=yes "$unit_dir/orvane.service") >"$work/verify.log" 2>&1 &&
   [ ! -s "$work/verify.log" ]; then
  pass "systemd-analyze verify"
else
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify"
fi

(cd "$unit_dir" && systemd-analyze security --offline=yes --no-pager "$unit_dir/orvane.service") \
  >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for orvane\.service: \([0-9.]*\).*/\1/p' "$work/security.log")
if [ -z "$exposure" ]; then
  cat "$work/security.log" >&2
  fail "no exposure level from systemd-analyze security"
elif awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  pass "exposure level $exposure (at most 2.0)"
else
  grep '✗' "$work/security.log" >&2 || true
  fail "exposure level $exposure is above 2.0"
fi

# Settings that would make the service report something other than the
# host's file systems: a tmpfs or an inaccessible node over /home, hidden
# non-process /proc entries, paths hidden or replaced. And the address
# families that listening (TCP and MPTCP alike) needs.
unit="$root/usr/lib/systemd/system/orvane.service"
grep -qx 'ProtectHome=read-only' "$unit" || fail "ProtectHome is not read-only"
if grep -nE '^(ProtectHome=(yes|true|tmpfs)|ProcSubset=pid|TemporaryFileSystem=|InaccessiblePaths=|BindPaths=|BindReadOnlyPaths=|RootDirectory=|RootImage=|RestrictFileSystems=|PrivateNetwork=(yes|true)|IPAddressDeny=)' "$unit"; then
  fail "the unit has a setting that hides or replaces what the service reports or serves"
fi
grep -qx 'RestrictAddressFamilies=AF_INET AF_INET6' "$unit" || fail "RestrictAddressFamilies is not AF_INET AF_INET6"

# --- the packaged binary ------------------------------------------------------
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env PORT="127.0.0.1:$port" STORAGE_PATHS="/,$work/absent" \
  "$root/usr/bin/orvane" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
# Bounded wait for the start line (at most 20 s).
for _ in $(seq 200); do
  grep -q 'running on' "$work/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qx "Orvane running on 127.0.0.1:$port" "$work/service.out"; then
  cat "$work/service.out" "$work/service.err" >&2
  fail "the packaged binary did not start"
else
  health=$(curl -sS --max-time 10 "http://127.0.0.1:$port/health" || true)
  [ "$health" = OK ] && pass "GET /health answers OK" || fail "GET /health answered '$health'"

  curl -sS --max-time 10 -D "$work/storage.head" -o "$work/storage.json" \
    "http://127.0.0.1:$port/storage" || fail "GET /storage failed"
  grep -qi '^Access-Control-Allow-Origin: \*' "$work/storage.head" || fail "GET /storage has no CORS header"
  # Check the figures for / against statvfs as seen from here; the total
  # does not move while the test runs.
  if "$python" - "$work/storage.json" "$work/absent" <<'EOF'
import json, os, sys
report = json.load(open(sys.argv[1]))
assert [e["path"] for e in report] == ["/", sys.argv[2]], report
root, absent = report
st = os.statvfs("/")
assert root["totalBytes"] == st.f_blocks * st.f_frsize, (root, st)
assert root["usedBytes"] + root["availableBytes"] == root["totalBytes"], root
assert "error" not in root, root
assert absent["error"] == "no such file or directory", absent
EOF
  then pass "GET /storage reports / and the missing path"
  else fail "GET /storage: $(cat "$work/storage.json")"
  fi

  # A second one on the same address cannot listen: status 2 and a panic line.
  status=0
  PORT="127.0.0.1:$port" timeout 20 "$root/usr/bin/orvane" >/dev/null 2>"$work/second.err" || status=$?
  if [ "$status" = 2 ] && grep -q '^panic: ' "$work/second.err"; then
    pass "a busy address ends it with status 2"
  else
    fail "busy address: status $status, stderr: $(head -1 "$work/second.err")"
  fi
fi
kill -TERM "$service_pid" 2>/dev/null || true
status=0
wait "$service_pid" || status=$?
service_pid=
# 128 + SIGTERM: ended by the signal, not by an error of its own.
[ "$status" = 143 ] || fail "SIGTERM ended the service with status $status"

# --- the Kubernetes example ------------------------------------------------------
if "$python" - "$source_dir/examples/kubernetes/daemonset.yaml" <<'EOF'
import sys, yaml
docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
ds = [d for d in docs if d.get("kind") == "DaemonSet"]
assert len(ds) == 1, "one DaemonSet expected"
pod = ds[0]["spec"]["template"]["spec"]
assert pod["securityContext"]["runAsNonRoot"] is True
(c,) = [c for c in pod["containers"] if "orvane" in c["image"]]
env = {e["name"]: e["value"] for e in c["env"]}
ports = {p["name"]: p["containerPort"] for p in c["ports"]}
assert str(ports["http"]) == env["PORT"], (ports, env)
for probe in ("livenessProbe", "readinessProbe"):
    get = c[probe]["httpGet"]
    assert get["path"] == "/health", (probe, get)
    assert get["port"] in ("http", ports["http"]), (probe, get)
host_volumes = {v["name"]: v["hostPath"]["path"] for v in pod["volumes"] if "hostPath" in v}
mounts = [m for m in c["volumeMounts"] if m["name"] in host_volumes]
assert mounts, "no hostPath mount"
for m in mounts:
    assert m.get("readOnly") is True, m
    assert m.get("mountPropagation") == "HostToContainer", m
for path in env["STORAGE_PATHS"].split(","):
    assert any(path == m["mountPath"] or path.startswith(m["mountPath"].rstrip("/") + "/")
               for m in mounts), "STORAGE_PATHS entry %r is not on a host mount" % path
sc = c["securityContext"]
assert sc["readOnlyRootFilesystem"] is True and sc["allowPrivilegeEscalation"] is False, sc
assert sc["capabilities"]["drop"] == ["ALL"], sc
assert "limits" in c["resources"] and "requests" in c["resources"]
EOF
then pass "examples/kubernetes/daemonset.yaml"
else fail "examples/kubernetes/daemonset.yaml"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all packaging checks passed"
