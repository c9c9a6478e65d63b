#!/usr/bin/env bash
# Builds and runs the main-loop benchmark: the main loop's longest stall while a job's
# tool prints 100 MiB over a few seconds, against a run with no job, and how long the
# error window stalls it when it shows that output. It only reports: it never fails
# because of a time. Not part of the test command.
#
#   bench/main_loop/run.sh     BENCH_MIB=100 BENCH_PAUSE_MS=30 BENCH_LIMIT_S=120
#                              BENCH_SERIES_KIB=32,64,128,256,512
#
# BENCH_PAUSE_MS: pause between the fake tool's 1 MiB chunks. BENCH_LIMIT_S: how long one
# error window may block the loop before the go is reported and ended. BENCH_SERIES_KIB:
# smaller texts shown first, to see how the error window's cost grows with the size.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-bench-loop

"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$build" -DKALVENTO_BENCH=ON -DBUILD_TESTING=OFF
"$top/tests/gui-env.sh" "$build/bench/main_loop/main_loop_bench" "${BENCH_MIB:-100}" \
  "${BENCH_PAUSE_MS:-30}" "${BENCH_LIMIT_S:-120}" "${BENCH_SERIES_KIB:-32,64,128,256,512}"
