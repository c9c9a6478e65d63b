#!/usr/bin/env bash
# The test command's probe of a sanitizer or fuzzer stage: a stage the compiler can build
# runs; one it cannot is skipped with one line that says why, except on CI, where the run
# fails instead so that a broken probe cannot hide a stage.
#
#   can_build_test.sh CAN_BUILD_SCRIPT
set -u
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-can-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
arch=$(dpkg --print-architecture 2>/dev/null || uname -m)

# Stand-ins for a compiler: one that links, recording its arguments; one whose linker
# lacks the sanitizer's runtime, as GCC's does on 32-bit x86.
cat >"$work/links" <<'FAKE'
#!/bin/sh
printf '%s\n' "$@" >"$(dirname "$0")/args"
while [ $# -gt 1 ]; do [ "$1" = -o ] && : >"$2"; shift; done
FAKE
cat >"$work/lacks-tsan" <<'FAKE'
#!/bin/sh
echo "/usr/bin/ld: cannot find -ltsan: No such file or directory" >&2
echo "collect2: error: ld returned 1 exit status" >&2
exit 1
FAKE
chmod a+x "$work/links" "$work/lacks-tsan"

failed=0
# probe COMPILER CI: how can_build ended ("returned N" or "exited N"), then what it printed.
probe() {
  (
    export TMPDIR=$work/tmp
    if [ -n "$2" ]; then export CI=$2; else unset CI; fi
    . "$script"
    can_build "Thread checks" "$work/$1" -fsanitize=thread 2>"$work/stderr"
    echo "returned $?"
  ) >"$work/stdout"
  local status=$?
  grep -q '^returned ' "$work/stdout" || echo "exited $status" >>"$work/stdout"
  cat "$work/stdout"
}
check() { # WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- wanted\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failed=1
  else
    printf 'ok: %s\n' "$1"
  fi
}

skip_line="== Thread checks: skipped: lacks-tsan cannot build with -fsanitize=thread on $arch"
skip_line+=" (/usr/bin/ld: cannot find -ltsan: No such file or directory)"
while IFS='|' read -r what compiler ci want; do
  check "$what" "$(printf "$want")" "$(probe "$compiler" "$ci")"
done <<ROWS
a compiler that links: the stage runs, silently|links||returned 0
one that cannot: the stage is skipped with one line|lacks-tsan||$skip_line\nreturned 1
CI=false is no CI|lacks-tsan|false|$skip_line\nreturned 1
on CI the same skip ends the run|lacks-tsan|true|$skip_line\nexited 1
ROWS

check "the stage's flags reach the compiler" "yes" \
  "$(grep -qx -- -fsanitize=thread "$work/args" && echo yes || echo no)"
check "on CI the run says why it ends" "test: a stage was skipped on CI, where every stage must run" \
  "$(cat "$work/stderr")"
check "no probe is left behind" "" "$(ls -A "$work/tmp")"
exit "$failed"
