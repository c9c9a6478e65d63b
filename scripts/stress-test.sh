#!/usr/bin/env bash
# Runs the test command RUNS times in a row (default 3) while every CPU is kept busy: a test
# that races the clock fails here. Prints how each run ended and exits non-zero when any
# failed.
#
#   scripts/stress-test.sh [RUNS]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
logs=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-stress.XXXXXX")
busy=()

stop_busy() {
  [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null
  busy=()
}
trap stop_busy EXIT

failed=0
report() { # NAME STATUS SECONDS
  if [ "$2" -eq 0 ]; then
    echo "stress: $1 passed in $3 s"
  else
    echo "stress: $1 FAILED (status $2) in $3 s; log: $logs/$1.log"
    failed=1
  fi
}

cpus=$(nproc)
for _ in $(seq "$cpus"); do
  (while :; do :; done) &
  busy+=($!)
done
echo "stress: $cpus busy loops running; logs in $logs"
for run in $(seq "$runs"); do
  start=$SECONDS
  "$top/scripts/test.sh" >"$logs/busy-$run.log" 2>&1
  report "busy-$run" $? $((SECONDS - start))
done
stop_busy

exit "$failed"
