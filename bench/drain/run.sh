#!/usr/bin/env bash
# Builds and runs the drain benchmark: how long the tool runner takes to read and drop the
# output of a tool that prints 1 GiB, against a plain read loop over the same tool's output
# in the same run, and the ratio of the two. It only reports: it never fails because of a
# time. Not part of the test command.
#
#   bench/drain/run.sh     BENCH_MIB=1024 BENCH_RUNS=3
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-bench-drain

"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$build" -DKALVENTO_BENCH=ON -DBUILD_TESTING=OFF
"$build/bench/drain/drain_bench" "${BENCH_MIB:-1024}" "${BENCH_RUNS:-3}"
