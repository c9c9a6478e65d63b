# Sourced by the test command: defines can_build, which tells whether a sanitizer or fuzzer
# stage can be built on this machine by trying, not by a list of architectures.
#
# can_build STAGE COMPILER FLAGS...: whether COMPILER compiles and links a small threaded
# program with FLAGS, as the stage will. Says in one line why not, and fails the run on CI.
can_build() {
  local stage=$1 compiler=$2
  shift 2
  local probe
  probe=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-probe.XXXXXX")
  cat >"$probe/probe.cpp" <<'PROBE'
#include <cstddef>
#include <cstdint>
#include <thread>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
#ifndef PROBE_FUZZER
int main() { std::thread([] {}).join(); }
#endif
PROBE
  local own=()
  case " $* " in *=fuzzer*) own=(-DPROBE_FUZZER) ;; esac # libFuzzer brings its own main
  if "$compiler" -std=c++20 "${own[@]}" "$@" "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
    rm -rf "$probe"
    return 0
  fi
  local why
  why=$(grep -m 1 -E 'error|cannot find' "$probe/log" || head -n 1 "$probe/log")
  rm -rf "$probe"
  echo "== $stage: skipped: $(basename "$compiler") cannot build with $* on" \
    "$(dpkg --print-architecture 2>/dev/null || uname -m) (${why:-no reason given})"
  if [ -n "${CI:-}" ] && [ "$CI" != false ]; then
    echo "test: a stage was skipped on CI, where every stage must run" >&2
    exit 1
  fi
  return 1
}
