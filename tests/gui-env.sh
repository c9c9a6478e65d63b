#!/bin/sh
# Runs one GUI test binary on its own X server with the strict toolkit environment.
. "$(dirname "$0")/toolkit-env.sh"
# No session bus: GApplication then runs as a plain local instance, so test processes
# running side by side never hand their activation to each other. Tests that need a
# bus start their own with dbus-run-session.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kalvento-test-bus
exec "$(dirname "$0")/isolated-env.sh" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
