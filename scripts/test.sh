#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain build, the tool alone on
# the C library's signal calls, a short fuzzing run of the key-file reader, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the worker tests under
# ThreadSanitizer.
#
# A stage whose sanitizer the machine's compilers cannot build (GCC has no ThreadSanitizer
# for 32-bit machines) is skipped with a line that says why; on CI a skip fails the run, so
# a probe that breaks cannot hide a stage there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh"

. "$top/scripts/can-build.sh"

echo "== plain build"
"$top/scripts/build.sh" "$top/build" -DBUILD_TESTING=ON
ctest --no-tests=error --test-dir "$top/build" -j "$jobs" --output-on-failure
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$top/build/CMakeCache.txt")

# Architectures whose signal layout was not checked take the C library's calls; this build
# takes them here too, and runs the tool's own tests against it.
echo "== the tool on the C library's signal calls"
cmake -S "$top" -B "$top/build-libc-signals" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DKALVENTO_LIBC_SIGNALS=ON >/dev/null
cmake --build "$top/build-libc-signals" -j "$jobs" --target tool-tests
ctest --no-tests=error --test-dir "$top/build-libc-signals" -j "$jobs" --output-on-failure -L tool

if can_build "fuzzing the key-file reader" clang++ -fsanitize=fuzzer,address,undefined; then
  echo "== fuzzing the key-file reader"
  "$top/tests/fuzz/run.sh"
fi

if can_build "AddressSanitizer + UndefinedBehaviorSanitizer" "$cxx" -fsanitize=address,undefined; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  "$top/scripts/build.sh" "$top/build-asan" -DBUILD_TESTING=ON -DKALVENTO_SANITIZE=address
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --no-tests=error --test-dir "$top/build-asan" -j "$jobs" --output-on-failure
fi

if can_build "ThreadSanitizer" "$cxx" -fsanitize=thread; then
  echo "== ThreadSanitizer (worker, hand-back, job start)"
  "$top/scripts/build.sh" "$top/build-tsan" -DBUILD_TESTING=ON -DKALVENTO_SANITIZE=thread
  # GLib 2.74 keeps its own slab allocator unless told otherwise; TSan must see each block.
  G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp" \
    ctest --no-tests=error --test-dir "$top/build-tsan" -j "$jobs" --output-on-failure -L worker
fi
