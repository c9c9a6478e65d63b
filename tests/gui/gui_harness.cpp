/*
 * Implements the GUI test harness. StdoutCapture points file descriptor 1 at a temporary file for
 * its lifetime. FakeTool writes a shell script named kalvento into its own temporary folder and
 * puts that folder on PATH; marker files in the folder steer each run, and calls() parses the log
 * that each run appends to. AppTest builds and registers a fresh application for each test, then
 * takes windows, workers and the loop down in a fixed order. main disables animations before the
 * tests run.
 */
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include "workers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace harness {

StdoutCapture::StdoutCapture() {
    // Flushing first sends output buffered earlier to the real stdout, not into the capture.
    fflush(stdout);
    std::string name = (std::filesystem::temp_directory_path() / "kalvento-stdout-XXXXXX").string();
    // mkstemp replaces the XXXXXX in the buffer, so name ends up holding the real file name that
    // path_ keeps.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    path_ = name;
    // saved_ keeps the original descriptor 1 for the destructor. fd can be closed because
    // descriptor 1 now refers to the same file.
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    // GoogleTest reports on stdout too: hand back what a failing test said meanwhile.
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "-- captured stdout:\n%s\n--\n", text().c_str());
    // The flush must come before dup2, or bytes still buffered would reach the restored stdout
    // instead of the file.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    unlink(path_.c_str());
}

// Reads the whole file each time, so every call returns all output since construction, not only
// new output.
std::string StdoutCapture::text() {
    fflush(stdout);
    return readFile(path_);
}

} // namespace harness

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gtk_init();
    // The spinner turns for as long as a job runs. Where drawing a frame takes longer than
    // the frame clock's interval (an emulated or small 32-bit machine), a frame is always
    // due, the loop is never quiet and drain() never returns. No test looks at a frame.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    return RUN_ALL_TESTS();
}

namespace harness {

FakeTool::FakeTool() {
    const std::string script = dir_ / "kalvento";
    // Each run logs "cwd", one "arg" line per argument and "end". The second argument picks genkey
    // or geniv; anything else counts as a job. A hold polls every 0.01 s up to 12000 times, about
    // two minutes. The .sh file is sourced in the script's own shell, so "kill $$" stops the tool
    // itself.
    writeFile(script, "#!/bin/sh\nd='" + dir_.path() + "'\n" + R"sh(
{ printf 'cwd\t%s\n' "$(pwd)"; for a in "$@"; do printf 'arg\t%s\n' "$a"; done; echo end; } >> "$d/calls"
case "$2" in genkey|geniv) what=$2 ;; *) what=job ;; esac
if [ -f "$d/$what.hold" ]; then
  waited=0
  while [ ! -f "$d/$what.release" ]; do
    waited=$((waited + 1))
    if [ "$waited" -gt 12000 ]; then echo "fake kalvento: $what was never released"; break; fi
    sleep 0.01
  done
fi
[ -f "$d/$what.out" ] && cat "$d/$what.out"
[ -f "$d/$what.sh" ] && . "$d/$what.sh"
[ -f "$d/$what.vanish" ] && chmod a-x "$0"
[ -f "$d/$what.status" ] && exit "$(cat "$d/$what.status")"
exit 0
)sh");
    chmod(script.c_str(), 0755);
    path_.prepend(dir_.path());
}

FakeTool::~FakeTool() {
    // A run still held must not outlive the test that held it.
    for (const char* what : {"genkey", "geniv", "job"})
        release(what);
}

void FakeTool::setOutput(const std::string& what, const std::string& output) {
    writeFile(dir_ / (what + ".out"), output);
}

void FakeTool::setStatus(const std::string& what, int status) {
    writeFile(dir_ / (what + ".status"), std::to_string(status));
}

void FakeTool::setCommands(const std::string& what, const std::string& commands) {
    writeFile(dir_ / (what + ".sh"), commands + "\n");
}

void FakeTool::vanishAfter(const std::string& what) {
    writeFile(dir_ / (what + ".vanish"), "");
}

void FakeTool::hold(const std::string& what) {
    // Removing an old release marker first keeps an earlier release from letting a newly held run
    // through at once.
    unlink((dir_ / (what + ".release")).c_str());
    writeFile(dir_ / (what + ".hold"), "");
}

void FakeTool::release(const std::string& what) {
    writeFile(dir_ / (what + ".release"), "");
}

std::vector<FakeTool::Call> FakeTool::calls() const {
    std::vector<Call> result;
    std::istringstream log(readFile(dir_ / "calls"));
    Call current;
    // Lines build up in current until "end", so a run that has not yet logged "end" is left out.
    // substr(4) drops the four-character prefix and tab.
    for (std::string line; std::getline(log, line);) {
        if (line == "end") {
            result.push_back(current);
            current = {};
        } else if (line.rfind("cwd\t", 0) == 0) {
            current.cwd = line.substr(4);
        } else if (line.rfind("arg\t", 0) == 0) {
            current.args.push_back(line.substr(4));
        }
    }
    return result;
}

void AppTest::SetUp() {
    // Jobs move the working directory into folders that tests remove afterwards; each test
    // starts from one that stays.
    ASSERT_EQ(chdir(std::filesystem::temp_directory_path().c_str()), 0);
    app_ = std::make_unique<kalvento::app>();
    kalvento::ErrorPtr error;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_->application()), nullptr,
                                       kalvento::outParam(error)));
}

void AppTest::TearDown() {
    // Windows go first, then joinAll. The first drain runs queued callbacks while the application
    // still exists; the second handles whatever its destruction queued.
    closeAllErrorWindows();
    for (GtkWindow* window : toplevels())
        gtk_window_destroy(window);
    kalvento::workers::joinAll();
    drain();
    app_.reset();
    drain();
}

kalvento::MainWin* AppTest::activate() {
    g_application_activate(G_APPLICATION(app_->application()));
    return app_->currentWindow();
}

void AppTest::setText(GtkEntry* entry, const std::string& value) {
    gtk_editable_set_text(GTK_EDITABLE(entry), value.c_str());
}

std::string AppTest::text(GtkEntry* entry) {
    return gtk_editable_get_text(GTK_EDITABLE(entry));
}

std::vector<GtkWindow*> AppTest::errorWindows() {
    std::vector<GtkWindow*> found;
    for (GtkWindow* window : toplevels()) {
        // Only visible toplevels whose exact type is GtkWindow count, not subtypes; hidden ones
        // are skipped.
        if (G_OBJECT_TYPE(window) == GTK_TYPE_WINDOW && gtk_widget_get_visible(GTK_WIDGET(window)))
            found.push_back(window);
    }
    return found;
}

std::string AppTest::errorMessage(GtkWindow* error_window) {
    auto labels = findAll(GTK_WIDGET(error_window), GTK_TYPE_LABEL);
    // The image comes first, then the message label, then the button's own label.
    return labels.empty() ? std::string{} : gtk_label_get_text(GTK_LABEL(labels.front()));
}

::testing::AssertionResult AppTest::oneErrorWindow(std::string* message) {
    const auto windows = errorWindows();
    // The message is written only on success: exactly one error window, titled "Error".
    if (windows.size() != 1)
        return ::testing::AssertionFailure() << windows.size() << " error windows are open";
    if (g_strcmp0(gtk_window_get_title(windows[0]), "Error") != 0)
        return ::testing::AssertionFailure()
               << "the error window is titled " << gtk_window_get_title(windows[0]);
    *message = errorMessage(windows[0]);
    return ::testing::AssertionSuccess();
}

void AppTest::closeAllErrorWindows() {
    for (GtkWindow* window : errorWindows())
        gtk_window_destroy(window);
    // Draining lets the destroyed windows leave the toplevel list before the next count.
    drain();
}

} // namespace harness
