# Sourced by the scripts: `timed LABEL COMMAND...` runs COMMAND and then says
# how long it took, as "== time: LABEL: N s (status S)". With ORVANE_TIMINGS
# naming a file, the line is added to it too, so that .ci/run can list every
# stage at its end.
stage_time() {
  local line="$1: $2 s (status $3)"
  echo "== time: $line"
  if [ -n "${ORVANE_TIMINGS:-}" ]; then echo "$line" >>"$ORVANE_TIMINGS"; fi
}

timed() {
  local label=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stage_time "$label" $((SECONDS - start)) "$status"
  return "$status"
}

# `timed_workflow PRESET` runs the CMake workflow preset PRESET and times each
# of its steps (configure, build, test) as a stage of its own. A failed step
# ends the workflow, so the last step timed carries its status.
timed_workflow() {
  local preset=$1
  { cmake --workflow --preset "$preset" 2>&1; echo "== workflow status $?"; } | {
    local label="" start=$SECONDS status=1 line
    while IFS= read -r line; do
      if [[ $line =~ ^==\ workflow\ status\ ([0-9]+)$ ]]; then
        status=${BASH_REMATCH[1]}
        continue
      fi
      printf '%s\n' "$line"
      if [[ $line =~ ^Executing\ workflow\ step\ [0-9]+\ of\ [0-9]+:\ ([a-z]+)\ preset\ \"(.*)\"$ ]]; then
        [ -n "$label" ] && stage_time "$label" $((SECONDS - start)) 0
        label="${BASH_REMATCH[1]} (${BASH_REMATCH[2]})"
        start=$SECONDS
      fi
    done
    [ -n "$label" ] && stage_time "$label" $((SECONDS - start)) "$status"
    [ -n "$label" ] || stage_time "workflow ($preset)" 0 "$status"
    return "$status"
  }
}
