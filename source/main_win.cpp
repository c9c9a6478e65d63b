#include "main_win.hpp"

#include "input_checks.hpp"
#include "main_win_private.hpp"
#include "text_utils.hpp"
#include "tool_runner.hpp"

#include <cstdio>
#include <utility>

namespace kalvento {

namespace {

constexpr const char* kResourceUi = "/org/kalvento-gui/risorse/gui.ui";
constexpr const char* kResourceLogo = "/org/kalvento-gui/risorse/icon.png";
constexpr const char* kResourceErrorImage = "/org/kalvento-gui/risorse/dialog-error.png";
constexpr const char* kObjectKey = "kalvento-main-win";
// What an error window's label holds at most: a text of this size lays out in a few
// milliseconds, and its lines fit the text area below at the usual font size.
constexpr size_t kErrorLines = 24;
constexpr size_t kErrorLineChars = 500;
// The most that the message takes on screen; a longer or wider one scrolls, so that the
// window fits a small screen and Ok stays in reach.
constexpr int kErrorTextWidth = 800;
constexpr int kErrorTextHeight = 400;

template <typename T> T* fetch(GtkBuilder* builder, const char* id, GType type) {
    GObject* object = gtk_builder_get_object(builder, id);
    if (!object || !g_type_is_a(G_OBJECT_TYPE(object), type))
        g_error("gui.ui has no %s of type %s", id, g_type_name(type));
    return reinterpret_cast<T*>(object);
}

} // namespace

void printLine(std::string_view first, std::string_view second) {
    flockfile(stdout);
    for (std::string_view part : {first, second})
        if (!part.empty())
            fwrite_unlocked(part.data(), 1, part.size(), stdout);
    putc_unlocked('\n', stdout);
    funlockfile(stdout);
}

std::string localPath(GFile* file) {
    GCharPtr path{g_file_get_path(file)};
    return path ? std::string{path.get()} : std::string{};
}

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
    gtk_widget_set_sensitive(GTK_WIDGET(btStart), !jobInFlight() && mode.load() != 'G');
}

void MainWin::updateStartButtons() {
    Ref<GtkApplication> application{static_cast<GtkApplication*>(g_weak_ref_get(&application_))};
    if (!application)
        return;
    for (GList* item = gtk_application_get_windows(application.get()); item; item = item->next)
        if (MainWin* win = from(GTK_WINDOW(item->data)))
            win->updateStartButton();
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
    const std::string shown = validUtf8(clippedForLabel(message, kErrorLines, kErrorLineChars));
    GtkWidget* label = gtk_label_new(shown.c_str());
    GtkWidget* text = gtk_scrolled_window_new();
    GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(text);
    gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(scrolled, TRUE);
    gtk_scrolled_window_set_max_content_width(scrolled, kErrorTextWidth);
    gtk_scrolled_window_set_max_content_height(scrolled, kErrorTextHeight);
    // A scrollbar only where the text needs one: one that may show takes room even when
    // it does not, and a one-line message would sit in a taller window than before.
    int width = 0;
    int height = 0;
    gtk_widget_measure(label, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &width, nullptr, nullptr);
    gtk_widget_measure(label, GTK_ORIENTATION_VERTICAL, -1, nullptr, &height, nullptr, nullptr);
    gtk_scrolled_window_set_policy(
        scrolled, width > kErrorTextWidth ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
        height > kErrorTextHeight ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
    gtk_scrolled_window_set_child(scrolled, label);
    gtk_box_append(GTK_BOX(box), text);

    GtkWidget* ok = gtk_button_new();
    gtk_button_set_label(GTK_BUTTON(ok), "Ok");
    // The connection holds the one thing closing needs: the error window itself.
    g_signal_connect_swapped(ok, "clicked", G_CALLBACK(gtk_window_destroy), dialog);
    gtk_box_append(GTK_BOX(box), ok);

    gtk_window_present(dialog);
}

// ---- Input checks

bool MainWin::validateInputs() {
    const std::string key = gtk_editable_get_text(GTK_EDITABLE(entryKey));
    const std::string iv = gtk_editable_get_text(GTK_EDITABLE(entryIv));
    if (auto failure = firstInputError(key, iv, chosenPath())) {
        showError(window_, "Error", std::string{*failure});
        return false;
    }
    return true;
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
