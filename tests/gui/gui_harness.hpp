// Shared helpers of the in-process GUI tests.
#pragma once

#include <gtk/gtk.h>

#include "app.hpp"
#include "files.hpp"
#include "main_win.hpp"
#include "toolkit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harness {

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

// A scripted kalvento first on PATH. Each run appends its working directory and its
// arguments to a log, waits while WHAT is held, prints `<what>.out`, runs the shell
// commands of `<what>.sh` and exits with `<what>.status` (0 without it), where WHAT is
// genkey, geniv or job.
class FakeTool {
  public:
    FakeTool();
    ~FakeTool();

    void setOutput(const std::string& what, const std::string& output);
    void setStatus(const std::string& what, int status);
    // Shell COMMANDS that a run of WHAT runs after its output, in the tool's own shell.
    void setCommands(const std::string& what, const std::string& commands);
    // After a run of WHAT the tool is no longer executable, so the next run cannot start.
    void vanishAfter(const std::string& what);
    // Runs of WHAT wait, once they are logged, until release(WHAT). A run still held after
    // two minutes gives up and says so in its output, which fails the test.
    void hold(const std::string& what);
    void release(const std::string& what);

    struct Call {
        std::string cwd;
        std::vector<std::string> args; // without argument zero
    };
    std::vector<Call> calls() const;
    std::string dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    PathGuard path_;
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
