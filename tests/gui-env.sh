#!/bin/sh
# Runs one GUI test binary on its own X server with a strict toolkit environment:
# a critical warning aborts the test that caused it.
export G_DEBUG=fatal-criticals
export GSETTINGS_BACKEND=memory
export GSK_RENDERER=cairo
export GDK_BACKEND=x11
export GTK_A11Y=none
export GIO_USE_VFS=local
export NO_AT_BRIDGE=1
# No session bus: GApplication then runs as a plain local instance, so test processes
# running side by side never hand their activation to each other. Tests that need a
# bus start their own with dbus-run-session.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kalvento-test-bus
# The toolkit's one-time allocations make a leak report meaningless here; windows are
# checked for finalization instead.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
