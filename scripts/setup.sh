#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, on Debian 12 and 13 alike:
# every name below is on both. Installing needs root; once everything is present it runs as
# any user and does nothing.
#
#   scripts/setup.sh [--run] [PACKAGE...]
#
# With --run, only what building and running the application needs. Packages already
# present are left alone; nothing is fetched when nothing is missing.
set -euo pipefail
asked="$*"

packages=(
  g++ cmake make pkg-config
  libgtk-4-dev nlohmann-json3-dev libssl-dev
)
if [ "${1:-}" = --run ]; then
  shift
else
  # libclang-rt-dev follows the release's default clang, as clang does; llvm brings the
  # symbolizer that names the functions and lines in the fuzzer's reports.
  packages+=(
    libglib2.0-bin
    googletest libgtest-dev
    xvfb xauth dbus dbus-bin
    clang libclang-rt-dev llvm
  )
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: install them once as root with: sudo $(realpath "$0")${asked:+ $asked}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
