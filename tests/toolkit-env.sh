# Sourced by the GUI test runners: a strict toolkit environment, so that a critical warning
# aborts the test that caused it, and nothing reaches the real desktop.
export G_DEBUG=fatal-criticals
export GSETTINGS_BACKEND=memory
export GSK_RENDERER=cairo
export GDK_BACKEND=x11
export GTK_A11Y=none
export GIO_USE_VFS=local
export NO_AT_BRIDGE=1
# The toolkit's one-time allocations make a leak report meaningless here; windows are
# checked for finalization instead.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
