// The key-file requests: a save or load dialog of its own for each, and its completion.
#include "main_win.hpp"

#include "input_checks.hpp"
#include "key_file.hpp"
#include "main_win_private.hpp"

#include <memory>
#include <string>

namespace kalvento {

namespace {

constexpr std::string_view kTargetExists =
    "The file exists. Unable to replace it for security reasons.";

// One request of a key-file dialog: the window that asked and the dialog made for it.
struct DialogRequest {
    Ref<GtkWindow> window;
    Ref<GtkFileDialog> dialog;

    MainWin* win() const { return MainWin::from(window.get()); }
};

using DialogStart = void (*)(GtkFileDialog*, GtkWindow*, GCancellable*, GAsyncReadyCallback,
                             gpointer);
using DialogFinish = GFile* (*)(GtkFileDialog*, GAsyncResult*, GError**);

// The local path that a key-file dialog completed with; a dismissal, a failure or a place
// without a local path is a KeyFileError.
std::string finishedPath(DialogRequest& request, GAsyncResult* result, DialogFinish finish) {
    ErrorPtr error;
    Ref<GFile> file{finish(request.dialog.get(), result, outParam(error))};
    if (!file)
        throw KeyFileError(error ? error->message : "");
    std::string path = localPath(file.get());
    if (path.empty())
        throw KeyFileError("the chosen location is not a local file");
    return path;
}

void onSaveTargetChosen(DialogRequest& request, GAsyncResult* result) {
    const std::string path = finishedPath(request, result, gtk_file_dialog_save_finish);
    MainWin* win = request.win();
    if (!win->isOpen())
        return;
    if (pathExists(path)) {
        win->showError(win->window(), "Error", std::string{kTargetExists});
        return;
    }
    const std::string text = keyFileText(gtk_editable_get_text(GTK_EDITABLE(win->entryKey)),
                                         gtk_editable_get_text(GTK_EDITABLE(win->entryIv)));
    try {
        writeNewKeyFile(path, text);
    } catch (const KeyFileExists&) {
        // Taken since the check above: the same refusal as the check's.
        win->showError(win->window(), "Error", std::string{kTargetExists});
    } catch (const KeyFileError& e) {
        // A user who believes the key saved may delete the only copy of the data: a
        // line on stdout alone is easily missed.
        const std::string line = std::string{kChooseFileError} + e.what();
        printLine(line);
        win->showError(win->window(), "Error", line);
    }
}

void onKeyFileChosen(DialogRequest& request, GAsyncResult* result) {
    const KeyAndIv loaded = loadKeyFile(finishedPath(request, result, gtk_file_dialog_open_finish));
    MainWin* win = request.win();
    if (!win->isOpen())
        return;
    gtk_editable_set_text(GTK_EDITABLE(win->entryKey), loaded.key.c_str());
    gtk_editable_set_text(GTK_EDITABLE(win->entryIv), loaded.iv.c_str());
}

// Each request gets a dialog of its own and remembers nothing of earlier ones.
template <void (*Complete)(DialogRequest&, GAsyncResult*)>
void startKeyFileRequest(GtkWindow* window, DialogStart start) {
    auto request = std::make_unique<DialogRequest>();
    request->window = newRef(window);
    request->dialog.reset(gtk_file_dialog_new());
    gtk_file_dialog_set_modal(request->dialog.get(), TRUE);
    GtkFileDialog* dialog = request->dialog.get();
    start(
        dialog, window, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<DialogRequest> state{static_cast<DialogRequest*>(data)};
            try {
                Complete(*state, result);
            } catch (const KeyFileError& e) {
                printChooseFileError(e.what());
            }
        },
        request.release());
}

} // namespace

void MainWin::saveKeyAndIv() {
    startKeyFileRequest<onSaveTargetChosen>(window_, gtk_file_dialog_save);
}

void MainWin::loadKeyAndIv() {
    startKeyFileRequest<onKeyFileChosen>(window_, gtk_file_dialog_open);
}

} // namespace kalvento
