// The job: its worker thread, the hand-back of its callbacks to the main loop, and the one
// job in flight in the whole process.
#include "main_win.hpp"

#include "main_win_private.hpp"
#include "text_utils.hpp"
#include "tool_runner.hpp"
#include "workers.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace kalvento {

namespace {

// Main thread only: from the accepted click until onJobFinished. One job at a time in the
// whole process, whichever window started it: every job moves the process's one working
// directory.
bool oneJobInFlight = false;

// A one-shot idle callback of a job. The worker fills it and posts it; `posted` carries
// the worker's earlier writes (errorText among them) over to the main thread.
struct JobCallback {
    Ref<GtkWindow> window;
    gboolean (MainWin::*method)();
    std::atomic<bool> posted{false};

    static gboolean run(gpointer data) {
        auto* self = static_cast<JobCallback*>(data);
        if (!self->posted.load(std::memory_order_acquire))
            g_error("job callback dispatched before it was posted");
        MainWin* win = MainWin::from(self->window.get());
        return (win->*(self->method))();
    }
};

} // namespace

bool MainWin::jobInFlight() {
    return oneJobInFlight;
}

void MainWin::post(Callback which, Ref<GtkWindow> held) {
    auto cb = std::make_unique<JobCallback>();
    cb->window = held ? std::move(held) : newRef(window_);
    cb->method = which == Callback::started        ? &MainWin::onJobStarted
                 : which == Callback::pendingError ? &MainWin::showPendingError
                                                   : &MainWin::onJobFinished;
    cb->posted.store(true, std::memory_order_release);
    g_idle_add_full(1, &JobCallback::run, cb.release(),
                    [](gpointer p) { delete static_cast<JobCallback*>(p); });
}

void MainWin::reportJobFailure(const std::string& message) {
    printLine(message);
    errorText = message;
    post(Callback::pendingError);
}

void MainWin::runJob(std::string key, std::string iv, std::string path) {
    errorText.clear();
    post(Callback::started);

    const std::string folder = directoryPart(path);
    if (chdir(folder.c_str()) != 0) {
        // strerror may share a buffer between threads; this does not.
        reportJobFailure(folder + ": " + std::system_category().message(errno));
        return;
    }

    const char letter = mode.load();
    if (letter == 'C' || letter == 'D') {
        try {
            ToolResult result = runTool({"kalvento", "--mode", letter == 'C' ? "crypt" : "decrypt",
                                         "--key", key, "--iv", iv, "--filename", path});
            std::string text = std::move(result.output);
            // A tool killed before it could say anything (out of memory, SIGKILL) has failed,
            // and so has one whose end is unknown: silence must not pass for success.
            if (const std::string ending = endingFailure("kalvento", result); !ending.empty()) {
                if (!text.empty() && text.back() != '\n')
                    text += '\n';
                text += ending;
            }
            if (!text.empty()) {
                printLine(text);
                errorText = std::move(text);
                post(Callback::pendingError);
            }
        } catch (const ToolError& e) {
            reportJobFailure(e.what());
        }
    }
}

void MainWin::startJobThread(std::string key, std::string iv, Ref<GtkWindow> self) {
    // Nothing may end the thread early: every job ends with onJobFinished.
    try {
        runJob(std::move(key), std::move(iv), chosenPath());
    } catch (const std::exception& e) {
        reportJobFailure(e.what());
    } catch (...) {
        reportJobFailure("unexpected failure");
    }
    // The thread's reference goes back with the last callback and dies on the main thread:
    // when the user has closed the window meanwhile, it may be the last one.
    post(Callback::finished, std::move(self));
}

gboolean MainWin::onJobStarted() {
    if (!isOpen())
        return FALSE;
    gtk_widget_set_sensitive(GTK_WIDGET(btStart), FALSE);
    gtk_spinner_start(spinner);
    return FALSE;
}

gboolean MainWin::showPendingError() {
    if (!errorText.empty()) {
        if (isOpen())
            showError(window_, "Error", errorText);
        errorText.clear();
    }
    return FALSE;
}

gboolean MainWin::onJobFinished() {
    oneJobInFlight = false;
    if (isOpen()) {
        gtk_spinner_stop(spinner);
        if (!errorText.empty())
            showError(window_, "Error", errorText);
    }
    // Every window waited for this job, also when its own window is gone.
    updateStartButtons();
    return FALSE;
}

void MainWin::onStartClicked() {
    // One job at a time in the process, whichever window runs it.
    if (oneJobInFlight)
        return;
    if (!validateInputs())
        return;

    struct StartClosure {
        Ref<GtkWindow> window;
        std::string key;
        std::string iv;
    };
    auto closure = std::make_shared<StartClosure>(
        StartClosure{newRef(window_), gtk_editable_get_text(GTK_EDITABLE(entryKey)),
                     gtk_editable_get_text(GTK_EDITABLE(entryIv))});
    // Every window shows at once that Start will do nothing until the job ends.
    oneJobInFlight = true;
    updateStartButtons();
    try {
        workers::start([closure = std::move(closure)] {
            MainWin* win = from(closure->window.get());
            win->startJobThread(std::move(closure->key), std::move(closure->iv),
                                std::move(closure->window));
        });
    } catch (const std::system_error& e) {
        oneJobInFlight = false;
        updateStartButtons();
        showError(window_, "Error", std::string{"Unable to start the job: "} + e.what());
    }
}

} // namespace kalvento
