#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application with the bundled
# kalvento tool first on PATH.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" --run
"$top/scripts/build.sh" "$top/build" -DBUILD_TESTING=OFF
export PATH="$top/build/tool:$PATH"
exec "$top/build/kalvento-gui" "$@"
