// Test support for the toolkit, without GoogleTest, shared by the GUI tests and the
// benchmarks: running the main loop and finding windows and widgets.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace harness {

// Iterates the default main context until DONE returns true or TIMEOUT_MS passes. The
// default is a safety net for a broken test, generous enough for a fully loaded machine.
// Returns DONE's last answer.
bool iterateUntil(const std::function<bool()>& done, int timeout_ms = 60000);

// Runs every pending event and idle source once the context is quiet.
void drain();

// The toplevel windows that are not destroyed yet.
std::vector<GtkWindow*> toplevels();

// Widgets of type TYPE below ROOT, in tree order.
std::vector<GtkWidget*> findAll(GtkWidget* root, GType type);

bool sensitive(GtkButton* button);

} // namespace harness
