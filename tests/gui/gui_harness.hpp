// Shared helpers of the in-process GUI tests.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// Iterates the default main context until DONE returns true or TIMEOUT_MS passes.
// Returns DONE's last answer.
bool iterateUntil(const std::function<bool()>& done, int timeout_ms = 5000);

// Runs every pending event and idle source once the context is quiet.
void drain();

// The toplevel windows that are currently mapped or at least not destroyed.
std::vector<GtkWindow*> toplevels();

// Widgets of type TYPE below ROOT, in tree order.
std::vector<GtkWidget*> findAll(GtkWidget* root, GType type);

// Captures what the process writes to file descriptor 1 while alive.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text(); // flushes stdout first; may be called repeatedly
  private:
    int saved_ = -1;
    std::string path_;
};

} // namespace harness
