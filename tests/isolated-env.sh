#!/bin/sh
# Runs a command with its own empty HOME and XDG folders, removed afterwards, so that no
# test reads or writes the state of the machine's user.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/kalvento-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config"
export XDG_DATA_HOME="$home/.local/share"
export XDG_STATE_HOME="$home/.local/state"
export XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
"$@"
