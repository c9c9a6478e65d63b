#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need. Installing needs
# root; once everything is present it runs as any user and does nothing.
# Packages already present are left alone; nothing is fetched when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtk-4-dev libglib2.0-bin
  nlohmann-json3-dev libssl-dev
  googletest libgtest-dev
  xvfb xauth dbus dbus-bin
  clang libclang-rt-14-dev
)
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
    echo "setup: install them once as root with: sudo $(realpath "$0")${*:+ $*}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
