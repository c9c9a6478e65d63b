// Drives the toolkit's file chooser from a GUI test, standing in for the user.
//
// With no portal service, GtkFileChooserNative (under our GtkFileDialog layer on GTK < 4.10)
// shows GTK's own GtkFileChooserDialog as a toplevel window. These helpers find that window,
// fill it in and answer it, then run the main loop until the window is gone and everything
// pending has run, so the request's completion has been called by the time they return.
//
// Needs: gtk_init() done (the harness's main), the main loop not running (the helpers iterate
// the default context themselves), one chooser open at a time, absolute UTF-8 paths. Each
// helper returns an AssertionResult: wrap it in ASSERT_TRUE.
//
// How accept() answers, and why: a plain gtk_dialog_response(ACCEPT) first runs the chooser's
// own checks, asynchronously. In save mode these ask "A file named ... already exists. Do you
// want to replace it?" in a second modal window (also for a dangling symbolic link), open a
// folder instead of answering, and add the file to the user's recently used list (with a
// warning when the program has no name). accept() instead activates the chooser's
// "response.activate" action, which is how the chooser answers once its checks have passed:
// the caller receives exactly the path the test gave, a new name, an existing file, a folder
// or a dangling link, and has to judge it itself.
//
// Timing (GTK 4.8):
// - A save chooser starts reading the working directory when shown and moves there when done,
//   which can undo a folder set at once; accept() types the whole path into the name entry,
//   which resolves by itself. An open chooser selects a file only once its folder is read;
//   accept() waits until the chooser holds the file.
// - A chooser destroyed while it reads a folder opens a stray, parentless message window "The
//   folder contents could not be displayed" (Operation was cancelled). The helpers wait while
//   the chooser shows its busy cursor before they answer, and report (and close) any message
//   window that turns up all the same.
#pragma once

#include "glib_ptr.hpp"
#include "gui_harness.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dialog_driver {

constexpr int kTimeoutMs = 60000;

// The file chooser that is currently shown, or null.
inline GtkFileChooserDialog* shownChooser() {
    for (GtkWindow* window : harness::toplevels())
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
            return GTK_FILE_CHOOSER_DIALOG(window);
    return nullptr;
}

// Runs the main loop until a file chooser is shown; null when none came within TIMEOUT_MS.
inline GtkFileChooserDialog* waitForChooser(int timeout_ms = kTimeoutMs) {
    GtkFileChooserDialog* found = nullptr;
    harness::iterateUntil([&] { return (found = shownChooser()) != nullptr; }, timeout_ms);
    return found;
}

namespace detail {

inline std::vector<GtkWindow*> messageWindows() {
    std::vector<GtkWindow*> found;
    for (GtkWindow* window : harness::toplevels())
        if (GTK_IS_MESSAGE_DIALOG(window))
            found.push_back(window);
    return found;
}

// Answering a chooser: what was there before, so that what it leaves behind can be told.
class Session {
  public:
    explicit Session(int timeout_ms)
        : timeout_ms_(timeout_ms), dialog_(waitForChooser(timeout_ms)),
          messages_before_(messageWindows()) {}

    GtkFileChooserDialog* dialog() const { return dialog_; }

    ::testing::AssertionResult noChooser() const {
        return ::testing::AssertionFailure()
               << "no file chooser was shown within " << timeout_ms_ << " ms";
    }

    // The chooser shows the "progress" cursor while it reads a folder.
    ::testing::AssertionResult settle() const {
        GtkWidget* widget = GTK_WIDGET(dialog_);
        if (!harness::iterateUntil([&] { return gtk_widget_get_cursor(widget) == nullptr; },
                                   timeout_ms_))
            return ::testing::AssertionFailure()
                   << "the file chooser was still reading a folder after " << timeout_ms_ << " ms";
        harness::drain();
        return ::testing::AssertionSuccess();
    }

    // The chooser's owner destroys it once it has handled the response.
    ::testing::AssertionResult waitUntilGone() const {
        const void* gone = dialog_; // may be freed: compared, never dereferenced
        auto listed = [&] {
            auto all = harness::toplevels();
            return std::find(all.begin(), all.end(), gone) != all.end();
        };
        if (!harness::iterateUntil([&] { return !listed(); }, timeout_ms_))
            return ::testing::AssertionFailure()
                   << "the file chooser was still open after " << timeout_ms_ << " ms";
        harness::drain(); // a completion may wait in an idle source
        return strayMessages();
    }

  private:
    ::testing::AssertionResult strayMessages() const {
        std::string texts;
        for (GtkWindow* window : messageWindows()) {
            if (std::find(messages_before_.begin(), messages_before_.end(), window) !=
                messages_before_.end())
                continue;
            char* raw = nullptr;
            g_object_get(window, "text", &raw, nullptr);
            kalvento::GCharPtr text{raw};
            texts += " \"" + std::string{text ? text.get() : ""} + "\"";
            gtk_window_destroy(window);
        }
        if (texts.empty())
            return ::testing::AssertionSuccess();
        harness::drain();
        return ::testing::AssertionFailure() << "the file chooser left message windows:" << texts;
    }

    int timeout_ms_;
    GtkFileChooserDialog* dialog_;
    std::vector<GtkWindow*> messages_before_;
};

inline bool holds(GtkFileChooser* chooser, GFile* file) {
    kalvento::Ref<GFile> current{gtk_file_chooser_get_file(chooser)};
    return current && g_file_equal(current.get(), file);
}

} // namespace detail

// Chooses PATH in the shown chooser and accepts it. Open mode: PATH must exist (a file or a
// folder). Save mode: anything, existing or not; an existing file is not confirmed.
inline ::testing::AssertionResult accept(const std::string& path, int timeout_ms = kTimeoutMs) {
    detail::Session session{timeout_ms};
    if (session.dialog() == nullptr)
        return session.noChooser();
    auto* chooser = GTK_FILE_CHOOSER(session.dialog());
    if (auto settled = session.settle(); !settled)
        return settled;

    kalvento::Ref<GFile> file{g_file_new_for_path(path.c_str())};
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(chooser, path.c_str());
    } else {
        kalvento::ErrorPtr error;
        bool set = gtk_file_chooser_set_file(chooser, file.get(), kalvento::outParam(error));
        if (!set)
            return ::testing::AssertionFailure()
                   << "the chooser refused " << path << ": " << (error ? error->message : "");
    }
    if (!harness::iterateUntil([&] { return detail::holds(chooser, file.get()); }, timeout_ms))
        return ::testing::AssertionFailure()
               << "the chooser did not take " << path << " within " << timeout_ms << " ms";
    if (auto settled = session.settle(); !settled)
        return settled;

    if (!gtk_widget_activate_action(GTK_WIDGET(chooser), "response.activate", nullptr))
        return ::testing::AssertionFailure() << "the chooser has no \"response.activate\"";
    return session.waitUntilGone();
}

// Dismisses the shown chooser as its Cancel button does.
inline ::testing::AssertionResult cancel(int timeout_ms = kTimeoutMs) {
    detail::Session session{timeout_ms};
    if (session.dialog() == nullptr)
        return session.noChooser();
    if (auto settled = session.settle(); !settled)
        return settled;
    gtk_dialog_response(GTK_DIALOG(session.dialog()), GTK_RESPONSE_CANCEL);
    return session.waitUntilGone();
}

// Closes the shown chooser as its window's close button does.
inline ::testing::AssertionResult close(int timeout_ms = kTimeoutMs) {
    detail::Session session{timeout_ms};
    if (session.dialog() == nullptr)
        return session.noChooser();
    if (auto settled = session.settle(); !settled)
        return settled;
    gtk_window_close(GTK_WINDOW(session.dialog()));
    return session.waitUntilGone();
}

} // namespace dialog_driver
