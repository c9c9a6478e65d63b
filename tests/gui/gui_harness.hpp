// Shared helpers of the in-process GUI tests.
#pragma once

#include <gtk/gtk.h>

#include "app.hpp"
#include "main_win.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// Writes FILE with CONTENT (binary) and returns its path.
std::string writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A scripted kalvento first on PATH. Each run appends its working directory and its
// arguments to a log, waits for `<what>.sleep` seconds if that file exists and prints
// `<what>.out` and exits with `<what>.status` (0 without it), where <what> is genkey, geniv
// or job.
class FakeTool {
  public:
    FakeTool();
    ~FakeTool();

    void setOutput(const std::string& what, const std::string& output);
    void setSleep(const std::string& what, double seconds);
    void setStatus(const std::string& what, int status);
    // After a run of WHAT the tool is no longer executable, so the next run cannot start.
    void vanishAfter(const std::string& what);

    struct Call {
        std::string cwd;
        std::vector<std::string> args; // without argument zero
    };
    std::vector<Call> calls() const;
    std::string dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string saved_path_;
};

// An application registered as a plain local instance, with helpers to open windows.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    kalvento::MainWin* activate();
    static void setText(GtkEntry* entry, const std::string& text);
    static std::string text(GtkEntry* entry);
    // Error windows currently open (plain toplevels titled by showError).
    static std::vector<GtkWindow*> errorWindows();
    static std::string errorMessage(GtkWindow* error_window);
    // Exactly one error window is open, titled "Error"; MESSAGE gets what it shows.
    static ::testing::AssertionResult oneErrorWindow(std::string* message);
    static void closeAllErrorWindows();

    std::unique_ptr<kalvento::app> app_;
};

} // namespace harness
