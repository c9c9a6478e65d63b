#!/usr/bin/env bash
# Runs the test command RUNS times in a row (default 3) while every CPU is kept busy, then
# once more, unloaded, from a HOME that holds a lived-in user's files: recent files,
# bookmarks, toolkit settings. The tests must pass both ways. Prints how each run ended and
# exits non-zero when any failed.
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

# A HOME as a user's would be after some months: files the toolkit reads at start-up and
# when a file chooser opens.
home="$logs/home"
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
mkdir -p "$home/.local/share" "$home/.config/gtk-3.0" "$home/.config/gtk-4.0" "$home/Documents"
echo "notes" >"$home/Documents/notes.txt"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">'
  for target in "$home/Documents/notes.txt" /etc/hostname /usr/share/common-licenses/GPL-3; do
    echo "  <bookmark href=\"file://$target\" added=\"$now\" modified=\"$now\" visited=\"$now\">"
    echo '    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/>'
    echo "      <bookmark:applications><bookmark:application name=\"kalvento-gui\" exec=\"&apos;kalvento-gui %u&apos;\" modified=\"$now\" count=\"3\"/></bookmark:applications>"
    echo '    </metadata></info>'
    echo '  </bookmark>'
  done
  echo '</xbel>'
} >"$home/.local/share/recently-used.xbel"
echo "file://$home/Documents Documents" >"$home/.config/gtk-3.0/bookmarks"
printf '[Settings]\ngtk-application-prefer-dark-theme=1\n' >"$home/.config/gtk-4.0/settings.ini"

start=$SECONDS
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  "$top/scripts/test.sh" >"$logs/lived-in-home.log" 2>&1
report lived-in-home $? $((SECONDS - start))

exit "$failed"
