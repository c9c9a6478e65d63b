#include "main_win.hpp"

#include "input_checks.hpp"
#include "key_file.hpp"
#include "text_utils.hpp"
#include "tool_runner.hpp"
#include "workers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

namespace kalvento {

namespace {

constexpr const char* kResourceUi = "/org/kalvento-gui/risorse/gui.ui";
constexpr const char* kResourceLogo = "/org/kalvento-gui/risorse/icon.png";
constexpr const char* kResourceErrorImage = "/org/kalvento-gui/risorse/dialog-error.png";
constexpr const char* kObjectKey = "kalvento-main-win";
constexpr std::string_view kChooseFileError = "Error on choose file: ";
constexpr std::string_view kTargetExists =
    "The file exists. Unable to replace it for security reasons.";
// What an error window shows at most: a label of this size lays out in a few milliseconds.
constexpr size_t kErrorLines = 50;
constexpr size_t kErrorBytes = 16 * 1024;

template <typename T> T* fetch(GtkBuilder* builder, const char* id, GType type) {
    GObject* object = gtk_builder_get_object(builder, id);
    if (!object || !g_type_is_a(G_OBJECT_TYPE(object), type))
        g_error("gui.ui has no %s of type %s", id, g_type_name(type));
    return reinterpret_cast<T*>(object);
}

// Output lines share stdout with the workers' lines; each goes out whole.
void printLine(std::string_view first, std::string_view second = {}) {
    flockfile(stdout);
    for (std::string_view part : {first, second})
        if (!part.empty())
            fwrite_unlocked(part.data(), 1, part.size(), stdout);
    putc_unlocked('\n', stdout);
    funlockfile(stdout);
}

// One request of a key-file dialog: the window that asked and the dialog made for it.
struct DialogRequest {
    Ref<GtkWindow> window;
    Ref<GtkFileDialog> dialog;

    MainWin* win() const { return MainWin::from(window.get()); }
};

std::string localPath(GFile* file) {
    GCharPtr path{g_file_get_path(file)};
    return path ? std::string{path.get()} : std::string{};
}

void printChooseFileError(std::string_view message) {
    printLine(kChooseFileError, message);
}

} // namespace

MainWin::MainWin(GtkApplication* application) {
    // Counted among the application's windows, the window owns this object.
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    g_weak_ref_init(&application_, application);
    g_object_set_data_full(G_OBJECT(window_), kObjectKey, this,
                           [](gpointer self) { delete static_cast<MainWin*>(self); });

    // Only grid0 and liststore1; the definition's own window is never built.
    Ref<GtkBuilder> builder{gtk_builder_new()};
    const char* ids[] = {"grid0", "liststore1", nullptr};
    ErrorPtr error;
    if (!gtk_builder_add_objects_from_resource(builder.get(), kResourceUi, ids, outParam(error)))
        g_error("cannot load %s: %s", kResourceUi, error->message);

    grid0 = fetch<GtkGrid>(builder.get(), "grid0", GTK_TYPE_GRID);
    imgLogo = fetch<GtkImage>(builder.get(), "imgLogo", GTK_TYPE_IMAGE);
    // The widgets die with the window; a job or a dialog may outlive it.
    g_object_add_weak_pointer(G_OBJECT(grid0), reinterpret_cast<gpointer*>(&grid0));

    // The bundle's logo, whatever "icon.png" the working directory holds.
    gtk_image_set_from_resource(imgLogo, kResourceLogo);
    gtk_widget_set_size_request(GTK_WIDGET(imgLogo), 50, 50);

    gtk_window_set_title(window_, "Kalvento");
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    gtk_widget_set_margin_top(GTK_WIDGET(grid0), 20);
    gtk_widget_set_margin_start(GTK_WIDGET(grid0), 20);
    gtk_widget_set_margin_bottom(GTK_WIDGET(grid0), 10);
    gtk_widget_set_margin_end(GTK_WIDGET(grid0), 20);
    gtk_window_set_child(window_, GTK_WIDGET(grid0));
    gtk_window_set_default_size(window_, 600, 550);
    gtk_window_set_icon_name(window_, "kalvento");

    // Connected only now, so building the window runs no handler.
    cmbMode = fetch<GtkComboBox>(builder.get(), "cmbMode", GTK_TYPE_COMBO_BOX);
    connectTo<&MainWin::onModeChanged>(cmbMode, "changed", this);

    entryKey = fetch<GtkEntry>(builder.get(), "entryKey", GTK_TYPE_ENTRY);
    entryIv = fetch<GtkEntry>(builder.get(), "entryIv", GTK_TYPE_ENTRY);
    btStart = fetch<GtkButton>(builder.get(), "btStart", GTK_TYPE_BUTTON);
    connectTo<&MainWin::onStartClicked>(btStart, "clicked", this);
    btFileName = fetch<GtkButton>(builder.get(), "btFileName", GTK_TYPE_BUTTON);
    connectTo<&MainWin::onChooseFileClicked>(btFileName, "clicked", this);
    btSaveKey = fetch<GtkButton>(builder.get(), "btSaveKey", GTK_TYPE_BUTTON);
    btLoadKey = fetch<GtkButton>(builder.get(), "btLoadKey", GTK_TYPE_BUTTON);
    connectTo<&MainWin::saveKeyAndIv>(btSaveKey, "clicked", this);
    connectTo<&MainWin::loadKeyAndIv>(btLoadKey, "clicked", this);

    fileDialog.reset(gtk_file_dialog_new());
    spinner = fetch<GtkSpinner>(builder.get(), "spinner", GTK_TYPE_SPINNER);

    // A window opened while another window's job runs waits for it too.
    updateStartButton();
}

MainWin::~MainWin() {
    if (grid0)
        g_object_remove_weak_pointer(G_OBJECT(grid0), reinterpret_cast<gpointer*>(&grid0));
    g_weak_ref_clear(&application_);
}

MainWin* MainWin::from(GtkWindow* window) {
    return window ? static_cast<MainWin*>(g_object_get_data(G_OBJECT(window), kObjectKey))
                  : nullptr;
}

bool MainWin::isOpen() const {
    // Closing drops the window from its application at once; its last reference may go later.
    return grid0 != nullptr && gtk_window_get_application(window_) != nullptr;
}

std::string MainWin::chosenPath() const {
    std::lock_guard lock{filenameLock_};
    return filename;
}

void MainWin::setFilename(std::string path) {
    std::lock_guard lock{filenameLock_};
    filename = std::move(path);
}

// ---- Mode list and generation

void MainWin::generateKeyAndIv(std::string_view trim_set) {
    std::string key, iv;
    try {
        key = runTool({"kalvento", "--mode", "genkey"}).output;
        iv = runTool({"kalvento", "--mode", "geniv"}).output;
    } catch (const ToolError& e) {
        // Both runs come before either entry changes, so nothing is half done.
        showError(window_, "Error", e.what());
        return;
    }
    gtk_editable_set_text(GTK_EDITABLE(entryKey), validUtf8(trimEnds(key, trim_set)).c_str());
    gtk_editable_set_text(GTK_EDITABLE(entryIv), validUtf8(trimEnds(iv, trim_set)).c_str());
}

void MainWin::onModeChanged() {
    const char* id = gtk_combo_box_get_active_id(cmbMode);
    mode.store(id ? id[0] : '\0');
    if (mode.load() == 'G')
        generateKeyAndIv("\n\r");
    updateStartButton();
}

void MainWin::updateStartButton() {
    gtk_widget_set_sensitive(GTK_WIDGET(btStart), !jobInFlight_ && mode.load() != 'G');
}

void MainWin::updateStartButtons() {
    Ref<GtkApplication> application{static_cast<GtkApplication*>(g_weak_ref_get(&application_))};
    if (!application)
        return;
    for (GList* item = gtk_application_get_windows(application.get()); item; item = item->next)
        if (MainWin* win = from(GTK_WINDOW(item->data)))
            win->updateStartButton();
}

// ---- The job and its hand-back

namespace {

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
            // A tool killed before it could say anything (out of memory, SIGKILL) has failed.
            if (result.signal != 0) {
                if (!text.empty() && text.back() != '\n')
                    text += '\n';
                text += stoppedBySignal("kalvento", result.signal);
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
    jobInFlight_ = false;
    if (isOpen()) {
        gtk_spinner_stop(spinner);
        if (!errorText.empty())
            showError(window_, "Error", errorText);
    }
    // Every window waited for this job, also when its own window is gone.
    updateStartButtons();
    return FALSE;
}

// ---- Error window

void MainWin::showError(GtkWindow* parent, const std::string& title, const std::string& message) {
    GtkWindow* dialog = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(dialog, validUtf8(title).c_str());
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_transient_for(dialog, parent);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_margin_top(box, 4);
    gtk_widget_set_margin_bottom(box, 4);
    gtk_widget_set_margin_start(box, 4);
    gtk_widget_set_margin_end(box, 4);
    gtk_window_set_child(dialog, box);

    GtkWidget* image = gtk_image_new();
    gtk_image_set_from_resource(GTK_IMAGE(image), kResourceErrorImage);
    gtk_widget_set_size_request(image, 50, 50);
    gtk_box_append(GTK_BOX(box), image);

    // The tool may print anything: the label takes UTF-8 only, and laying out megabytes of
    // it would hold the main loop for hours. The whole text is already on stdout.
    const std::string shown = validUtf8(clippedForLabel(message, kErrorLines, kErrorBytes));
    gtk_box_append(GTK_BOX(box), gtk_label_new(shown.c_str()));

    GtkWidget* ok = gtk_button_new();
    gtk_button_set_label(GTK_BUTTON(ok), "Ok");
    // The connection holds the one thing closing needs: the error window itself.
    g_signal_connect_swapped(ok, "clicked", G_CALLBACK(gtk_window_destroy), dialog);
    gtk_box_append(GTK_BOX(box), ok);

    gtk_window_present(dialog);
}

// ---- Input checks and job start

bool MainWin::validateInputs() {
    const std::string key = gtk_editable_get_text(GTK_EDITABLE(entryKey));
    const std::string iv = gtk_editable_get_text(GTK_EDITABLE(entryIv));
    if (auto failure = firstInputError(key, iv, chosenPath())) {
        showError(window_, "Error", std::string{*failure});
        return false;
    }
    return true;
}

void MainWin::onStartClicked() {
    // One job at a time in the process, whichever window runs it.
    if (jobInFlight_)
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
    jobInFlight_ = true;
    updateStartButtons();
    try {
        workers::start([closure = std::move(closure)] {
            MainWin* win = from(closure->window.get());
            win->startJobThread(std::move(closure->key), std::move(closure->iv),
                                std::move(closure->window));
        });
    } catch (const std::system_error& e) {
        jobInFlight_ = false;
        updateStartButtons();
        showError(window_, "Error", std::string{"Unable to start the job: "} + e.what());
    }
}

// ---- Input file chooser

void MainWin::onChooseFileClicked() {
    gtk_file_dialog_set_modal(fileDialog.get(), TRUE);
    gtk_file_dialog_open(
        fileDialog.get(), window_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            Ref<GtkWindow> window{static_cast<GtkWindow*>(data)};
            MainWin::from(window.get())->onInputFileChosen(source, result);
        },
        newRef(window_).release());
}

void MainWin::onInputFileChosen(GObject*, GAsyncResult* result) {
    ErrorPtr error;
    Ref<GFile> file{gtk_file_dialog_open_finish(fileDialog.get(), result, outParam(error))};
    if (!file) {
        printChooseFileError(error ? error->message : "");
        return;
    }
    const std::string path = localPath(file.get());
    setFilename(path);
    if (isOpen()) {
        // The path keeps its bytes; only the label needs UTF-8.
        const std::string_view base = std::string_view{path}.substr(path.rfind('/') + 1);
        gtk_button_set_label(btFileName, validUtf8(base).c_str());
    }
}

// ---- Key files

namespace {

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

// ---- About

void MainWin::showAbout() {
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    gtk_about_dialog_set_program_name(about, "Kalvento Gui");
    const char* authors[] = {"The Kalvento GUI developers <kalvento-gui@example.org>", nullptr};
    gtk_about_dialog_set_authors(about, authors);
    Ref<GdkTexture> logo{gdk_texture_new_from_resource(kResourceLogo)};
    gtk_about_dialog_set_logo(about, GDK_PAINTABLE(logo.get()));
    gtk_window_set_transient_for(GTK_WINDOW(about), window_);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_about_dialog_set_website(about, "https://example.org/kalvento-gui");
    gtk_about_dialog_set_comments(
        about, "Kalvento is an application to encrypt and decrypt files with the AES algorithm,\n"
               "         written in C++. It works on text files, and it needs a key and an\n"
               "          initialization vector (IV) to do so. Based on [GTK]. ");
    gtk_window_present(GTK_WINDOW(about));
}

} // namespace kalvento
