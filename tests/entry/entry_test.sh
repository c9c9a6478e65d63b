#!/usr/bin/env bash
# End-to-end tests of the built program as a separate process: how a run starts and how it
# ends, seen from outside. Every case gets its own X server, session bus and home folder.
#
#   entry_test.sh PROGRAM X11_WINDOWS PROGRAM_WITH_JOB
#
# Stops at the first wrong result with a non-zero status. Every wait has a limit: a run
# that hangs is killed and the case fails.
set -u

readonly app_id=org.vyr.kalvento-gui
readonly app_path=/org/vyr/kalvento_gui

# Seconds. Sanitizer builds start slowly, so the limits are generous; a hung run still
# takes the whole limit and fails.
readonly start_limit=60 # until a window is on screen, or a run that opens none has ended
readonly end_limit=30   # from a close, an "exit" or a second start until the process ends
readonly case_limit=180 # one whole case, X server and bus included
readonly step_limit=30  # one helper command: a bus call, a window probe, the window watcher

# The strict toolkit environment of the in-process GUI tests, but with a real session bus.
. "$(dirname "$0")/../toolkit-env.sh"

say() { printf '%s\n' "$*"; }

# ---------------------------------------------------------------------------------------
# Helpers for one case. They run inside the case's own X server and session bus.

started=() # pids this case started; whatever still runs at the end is killed by pid

kill_started() {
  local pid
  for pid in "${started[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
}

fail() {
  say "FAIL: $*"
  local f
  for f in "$case_dir"/*.err "$case_dir"/*.out; do
    if [ -s "$f" ]; then
      say "--- ${f##*/}"
      cat "$f"
    fi
  done
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# start_app NAME ARGS...: starts the program in the background, output in NAME.out and
# NAME.err; its pid is left in $app_pid.
start_app() {
  local name=$1
  shift
  "$program" "$@" >"$case_dir/$name.out" 2>"$case_dir/$name.err" &
  app_pid=$!
  started+=("$app_pid")
}

# await_end PID LIMIT WHAT: waits for the process to end, at most LIMIT seconds; leaves its
# exit status in $end_status and the time it took in $end_ms.
await_end() {
  local pid=$1 limit=$2 what=$3 t0
  t0=$(now_ms)
  while kill -0 "$pid" 2>/dev/null; do
    if [ $(($(now_ms) - t0)) -ge $((limit * 1000)) ]; then
      kill -KILL "$pid" 2>/dev/null
      fail "$what: the process still ran after ${limit} s (killed)"
    fi
    sleep 0.05
  done
  wait "$pid"
  end_status=$?
  end_ms=$(($(now_ms) - t0))
}

# expect_clean_end PID NAME WHAT: the process ends within the end limit, with status 0 and
# nothing on its standard error.
expect_clean_end() {
  local pid=$1 name=$2 what=$3
  await_end "$pid" "$end_limit" "$what"
  [ "$end_status" -eq 0 ] || fail "$what: exit status $end_status, expected 0"
  [ ! -s "$case_dir/$name.err" ] || fail "$what: the program wrote to standard error"
  say "  ok: $what: exit status 0 after $end_ms ms"
}

# Windows as the application exports them on the bus: one object per open window.
bus_window_count() {
  timeout "$step_limit" \
    gdbus introspect --session --dest "$app_id" --object-path "$app_path/window" 2>/dev/null |
    grep -cE '^[[:space:]]*node [0-9]+ '
}

x_windows() { timeout "$step_limit" "$x11_windows" list; }

# Activates the application's "exit" action over the session bus. The reply can be lost
# when the process quits first; the process's end is what counts.
send_exit() {
  timeout "$step_limit" gdbus call --session --dest "$app_id" --object-path "$app_path" \
    --method org.gtk.Actions.Activate exit '[]' '{}' >"$case_dir/gdbus.out" 2>&1
}

# wait_windows N PID: until both the bus and the X server show exactly N open windows,
# failing early when the program PID has ended.
wait_windows() {
  local want=$1 pid=$2 t0 on_bus on_screen
  t0=$(now_ms)
  while :; do
    on_bus=$(bus_window_count)
    on_screen=$(x_windows | grep -c .)
    [ "$on_bus" = "$want" ] && [ "$on_screen" = "$want" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended while $want window(s) were awaited"
    if [ $(($(now_ms) - t0)) -ge $((start_limit * 1000)) ]; then
      fail "expected $want open window(s); the bus shows ${on_bus:-none}, the screen $on_screen"
    fi
    sleep 0.05
  done
  say "  ok: $want window(s) open, on the bus and on screen"
}

close_window() {
  timeout "$step_limit" "$x11_windows" close "$1" || fail "could not send WM_DELETE_WINDOW to $1"
}

# A start while the first process runs; it must hand over and end by itself.
second_start() {
  start_app second
  expect_clean_end "$app_pid" second "second start"
}

# Every top-level mapped between watch_maps and stop_maps lands in maps.out.
watch_maps() {
  "$x11_windows" watch >"$case_dir/maps.out" 2>"$case_dir/maps.err" &
  watcher_pid=$!
  started+=("$watcher_pid")
  local t0
  t0=$(now_ms)
  until grep -qx ready "$case_dir/maps.out"; do
    [ $(($(now_ms) - t0)) -lt $((start_limit * 1000)) ] || fail "the window watcher did not start"
    sleep 0.05
  done
}

stop_maps() {
  timeout "$step_limit" "$x11_windows" stop-watch || fail "could not stop the window watcher"
  await_end "$watcher_pid" "$step_limit" "window watcher"
  grep -vx ready "$case_dir/maps.out" >"$case_dir/maps" || true
}

# ---------------------------------------------------------------------------------------
# The cases.

# (a) Closing windows with a real close, WM_DELETE_WINDOW as a window manager sends it:
# the run goes on while a window is open and ends with status 0 when the last one closes.
case_close_windows() {
  local windows=$1 first last
  say "(a) closing the only window ends the run (windows open at first: $windows)"
  start_app first
  local app=$app_pid
  wait_windows 1 "$app"
  first=$(x_windows | cut -d' ' -f1)
  if [ "$windows" -eq 2 ]; then
    second_start
    wait_windows 2 "$app"
    close_window "$first"
    wait_windows 1 "$app"
    sleep 0.5
    kill -0 "$app" 2>/dev/null || fail "the run ended while a window was still open"
    say "  ok: the run goes on with the newer window after the older one closed"
  fi
  last=$(x_windows | cut -d' ' -f1)
  close_window "$last"
  expect_clean_end "$app" first "closing the only window"
}

# (b) The application action "exit", activated over the bus as a desktop shell would:
# the run ends at once, whatever windows are open.
case_exit_action() {
  local windows=$1
  say "(b) \"exit\" ends the run at once with $windows window(s) open"
  start_app first
  local app=$app_pid
  wait_windows 1 "$app"
  if [ "$windows" -eq 2 ]; then
    second_start
    wait_windows 2 "$app"
  fi
  send_exit
  expect_clean_end "$app" first "\"exit\" with $windows window(s)"
}

# (c) A second start hands "activate" to the running process.
case_second_start() {
  say "(c) a second start opens a further window in the first process and ends"
  start_app first
  local app=$app_pid
  wait_windows 1 "$app"
  [ "$(x_windows | cut -d' ' -f2)" = "$app" ] || fail "the first window is not the first process's"
  watch_maps
  second_start
  wait_windows 2 "$app"
  stop_maps
  [ "$(grep -c . "$case_dir/maps")" -eq 1 ] ||
    fail "expected exactly one window mapped by the second start, saw: $(cat "$case_dir/maps")"
  [ "$(cut -d' ' -f2 "$case_dir/maps")" = "$app" ] ||
    fail "the new window does not belong to the first process: $(cat "$case_dir/maps")"
  [ "$(x_windows | cut -d' ' -f2 | sort -u)" = "$app" ] || fail "a window of another process is open"
  say "  ok: the only window mapped is the first process's; the second process showed none"
  kill -0 "$app" 2>/dev/null || fail "the first process ended"
  # This time through the other interface a desktop shell uses.
  timeout "$step_limit" gapplication action "$app_id" exit >"$case_dir/gapplication.out" 2>&1
  expect_clean_end "$app" first "\"exit\" after the second start"
}

# (d) A file name on the command line: the application handles no files, so GLib refuses
# the command line with a critical message of its own and no window opens. That critical
# is GLib's, so fatal criticals are off in this case: they would turn the refusal into an
# abort. Its words are GLib's too, and change between releases: only its form is checked.
case_file_argument() {
  local bus=$1
  say "(d) a file name on the command line opens no window and exits 0 (session bus: $bus)"
  unset G_DEBUG
  : >"$case_dir/notes.txt"
  watch_maps
  start_app first "$case_dir/notes.txt"
  await_end "$app_pid" "$start_limit" "run with a file name"
  [ "$end_status" -eq 0 ] || fail "exit status $end_status, expected 0"
  say "  ok: exit status 0 after $end_ms ms"
  stop_maps
  [ ! -s "$case_dir/maps" ] || fail "a window was shown: $(cat "$case_dir/maps")"
  say "  ok: no window was shown"
  local lines
  lines=$(grep -c . "$case_dir/first.err")
  if [ "$lines" -ne 1 ] ||
    ! grep -qE '^\(kalvento-gui:[0-9]+\): GLib-GIO-CRITICAL \*\*: .+' "$case_dir/first.err"; then
    fail "standard error is not GLib's one refusal"
  fi
  say "  ok: GLib's own refusal and nothing else on standard error"
}

# (e) "exit" while a job runs: every window goes at once, the process waits for the tool
# and then writes its output. The tool waits until the case lets it go on.
case_exit_during_job() {
  say "(e) \"exit\" while a job runs: the windows go at once, the end waits for the tool"
  mkdir "$case_dir/bin"
  mkfifo "$case_dir/release"
  exec 3<>"$case_dir/release"
  cat >"$case_dir/bin/kalvento" <<EOF
#!/bin/sh
: >"$case_dir/tool.started"
read -r answer <"$case_dir/release"
printf 'finished late'
EOF
  chmod 755 "$case_dir/bin/kalvento"
  : >"$case_dir/notes.txt"
  PATH="$case_dir/bin:$PATH" program=$program_with_job start_app first "$case_dir/notes.txt"
  local app=$app_pid t0
  wait_windows 1 "$app"
  t0=$(now_ms)
  until [ -e "$case_dir/tool.started" ]; do
    kill -0 "$app" 2>/dev/null || fail "the program ended before its job started the tool"
    [ $(($(now_ms) - t0)) -lt $((start_limit * 1000)) ] || fail "the job did not start the tool"
    sleep 0.05
  done
  send_exit
  wait_windows 0 "$app"
  kill -0 "$app" 2>/dev/null || fail "the program ended while its job's tool still ran"
  [ ! -s "$case_dir/first.out" ] || fail "output before the tool ended: $(cat "$case_dir/first.out")"
  say "  ok: no window is left while the tool runs, and the program waits for it"
  printf 'go\n' >&3
  expect_clean_end "$app" first "the end once the tool has finished"
  printf 'finished late\n' | cmp -s - "$case_dir/first.out" ||
    fail "standard output is not the tool's output and a line feed"
  say "  ok: the tool's output is on standard output"
}

# (f) Started by a parent that ignores SIGCHLD, which the program inherits: a tool killed
# by a signal is still seen as killed, in the error window and on standard output.
case_child_signal_ignored() {
  say "(f) SIGCHLD ignored by the parent: a tool killed by a signal is reported as such"
  mkdir "$case_dir/bin"
  printf '#!/bin/sh\nkill -KILL $$\n' >"$case_dir/bin/kalvento"
  chmod 755 "$case_dir/bin/kalvento"
  : >"$case_dir/notes.txt"
  PATH="$case_dir/bin:$PATH" program=env \
    start_app first --ignore-signal=CHLD "$program_with_job" "$case_dir/notes.txt"
  local app=$app_pid t0
  t0=$(now_ms)
  # The main window and the error window.
  until [ "$(x_windows | grep -c .)" = 2 ]; do
    kill -0 "$app" 2>/dev/null || fail "the program ended before its job's error window"
    [ $(($(now_ms) - t0)) -lt $((start_limit * 1000)) ] || fail "no error window opened"
    sleep 0.05
  done
  send_exit
  expect_clean_end "$app" first "the end after the killed tool"
  printf 'kalvento was stopped by signal 9 (SIGKILL)\n' | cmp -s - "$case_dir/first.out" ||
    fail "standard output does not say the tool was killed: $(cat "$case_dir/first.out")"
  say "  ok: the killed tool is reported"
}

run_inner() {
  trap kill_started EXIT
  "case_$1" "${@:2}"
}

# ---------------------------------------------------------------------------------------
# One case: its own folders, X server and (unless "none") session bus.

run_case() {
  local bus=$1
  shift
  case_dir=$(mktemp -d "$work/case.XXXXXX")
  mkdir -p "$case_dir/home" "$case_dir/run"
  chmod 700 "$case_dir/run"

  # No reset when the last client leaves: the window probes come and go, and a client
  # that connects during a reset is refused.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$case_dir/display" 2>"$case_dir/xvfb.log" &
  xvfb_pid=$!
  local t0
  t0=$(now_ms)
  until [ -s "$case_dir/display" ]; do
    if [ $(($(now_ms) - t0)) -ge $((start_limit * 1000)) ] ||
      ! kill -0 "$xvfb_pid" 2>/dev/null; then
      cat "$case_dir/xvfb.log"
      say "FAIL: the X server did not start"
      return 1
    fi
    sleep 0.05
  done

  local -a env=(
    DISPLAY=":$(head -n1 "$case_dir/display")"
    HOME="$case_dir/home"
    XDG_CONFIG_HOME="$case_dir/home/.config"
    XDG_DATA_HOME="$case_dir/home/.local/share"
    XDG_STATE_HOME="$case_dir/home/.local/state"
    XDG_CACHE_HOME="$case_dir/home/.cache"
    XDG_RUNTIME_DIR="$case_dir/run"
    case_dir="$case_dir" program="$program" x11_windows="$x11_windows"
    program_with_job="$program_with_job"
  )
  local status
  if [ "$bus" = none ]; then
    # An address where no bus listens: GLib then runs the application on its own.
    env "${env[@]}" DBUS_SESSION_BUS_ADDRESS="unix:path=$case_dir/no-bus" \
      timeout -k 5 "$case_limit" bash "$self" --case "$@" 2>"$case_dir/bus.log"
    status=$?
  else
    env "${env[@]}" timeout -k 5 "$case_limit" dbus-run-session -- bash "$self" --case "$@" \
      2>"$case_dir/bus.log"
    status=$?
  fi
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
  if [ "$status" -ne 0 ]; then
    [ "$status" -ne 124 ] || say "FAIL: the case ran longer than $case_limit s (killed)"
    [ ! -s "$case_dir/bus.log" ] || { say "--- bus and case errors"; cat "$case_dir/bus.log"; }
    return 1
  fi
}

self=$(readlink -f "$0")

if [ "${1:-}" = --case ]; then
  shift
  run_inner "$@"
  exit $?
fi

if [ $# -ne 3 ]; then
  say "usage: $0 PROGRAM X11_WINDOWS PROGRAM_WITH_JOB" >&2
  exit 2
fi
program=$(readlink -f "$1")
x11_windows=$(readlink -f "$2")
program_with_job=$(readlink -f "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-entry.XXXXXX")
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# bus | case and its arguments
cases=(
  "bus close_windows 1"
  "bus close_windows 2"
  "bus exit_action 1"
  "bus exit_action 2"
  "bus second_start"
  "bus exit_during_job"
  "bus child_signal_ignored"
  "none file_argument none"
  "bus file_argument bus"
)

t_start=$(now_ms)
for row in "${cases[@]}"; do
  # shellcheck disable=SC2086 # a row is split into its words on purpose
  run_case $row || exit 1
done
say "all entry cases passed in $(($(now_ms) - t_start)) ms"
