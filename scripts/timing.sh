# Sourced by the scripts: `timed LABEL COMMAND...` runs COMMAND and then says
# how long it took, as "== time: LABEL: N s (status S)". With ORVANE_TIMINGS
# naming a file, the line is added to it too, so that .ci/run can list every
# stage at its end.
timed() {
  local label=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local line="$label: $((SECONDS - start)) s (status $status)"
  echo "== time: $line"
  if [ -n "${ORVANE_TIMINGS:-}" ]; then echo "$line" >>"$ORVANE_TIMINGS"; fi
  return "$status"
}
