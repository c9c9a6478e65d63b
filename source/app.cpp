#include "app.hpp"

#include "main_win.hpp"
#include "workers.hpp"

#include <csignal>
#include <vector>

namespace kalvento {

app::app() : application_{gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS)} {
    g_weak_ref_init(&win, nullptr);
    connectTo<&app::onStartup>(application_.get(), "startup", this);
    connectTo<&app::onActivate>(application_.get(), "activate", this);
}

app::~app() {
    g_signal_handlers_disconnect_by_data(application_.get(), this);
    g_weak_ref_clear(&win);
}

MainWin* app::currentWindow() const {
    Ref<GtkWindow> window{static_cast<GtkWindow*>(g_weak_ref_get(const_cast<GWeakRef*>(&win)))};
    if (!window)
        return nullptr;
    // A closed window leaves the application's list at once, though a job or a dialog
    // may keep the object alive a while longer.
    GList* open = gtk_application_get_windows(application_.get());
    if (!g_list_find(open, window.get()))
        return nullptr;
    MainWin* current = MainWin::from(window.get());
    return current && current->isOpen() ? current : nullptr;
}

void app::onStartup() {
    struct ActionEntry {
        const char* name;
        void (*handler)(app*);
    };
    static const ActionEntry actions[] = {
        {"exit", +[](app* a) { a->onExitAction(); }},
        {"genKey", +[](app* a) { a->onGenerateKeyAndIv(); }},
        {"info", +[](app* a) { a->onInfoAction(); }},
        {"loadKey", +[](app* a) { a->onLoadKeyAction(); }},
        {"saveKey", +[](app* a) { a->onSaveKeyAction(); }},
    };
    for (const ActionEntry& entry : actions) {
        Ref<GSimpleAction> action{g_simple_action_new(entry.name, nullptr)};
        g_signal_connect_swapped(action.get(), "activate", G_CALLBACK(entry.handler), this);
        g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
    }

    Ref<GtkBuilder> builder{gtk_builder_new_from_string(kMenuDefinition, -1)};
    gtk_application_set_menubar(application_.get(),
                                G_MENU_MODEL(gtk_builder_get_object(builder.get(), "menubar")));
}

void app::onActivate() {
    auto* window = new MainWin(application_.get());
    g_weak_ref_set(&win, window->window());
    gtk_window_present(window->window());
}

void app::onExitAction() {
    g_application_quit(G_APPLICATION(application_.get()));
}

// The window actions act on the newest window; with none open they do nothing.
void app::onLoadKeyAction() {
    if (MainWin* current = currentWindow())
        current->loadKeyAndIv();
}

void app::onSaveKeyAction() {
    if (MainWin* current = currentWindow())
        current->saveKeyAndIv();
}

void app::onInfoAction() {
    if (MainWin* current = currentWindow())
        current->showAbout();
}

void app::onGenerateKeyAndIv() {
    if (MainWin* current = currentWindow())
        current->generateKeyAndIv("\n");
}

namespace {

// Nothing draws a window once the run is over, and a job may keep the process going for a
// long while yet: every window goes now, error windows and dialogs included.
void closeEveryWindow() {
    GListModel* toplevels = gtk_window_get_toplevels();
    std::vector<Ref<GtkWindow>> windows;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i)
        windows.emplace_back(static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i)));
    for (const Ref<GtkWindow>& window : windows)
        gtk_window_destroy(window.get());
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
}

} // namespace

int runProgram(int argc, char** argv) {
    // An ignored SIGCHLD survives the exec from a parent that set it; the kernel would then
    // reap every tool itself, and how it ended would be lost. Before any thread or child.
    std::signal(SIGCHLD, SIG_DFL);
    {
        app application;
        // The run's own status is not ours to report: GLib has already said what failed.
        (void)g_application_run(G_APPLICATION(application.application()), argc, argv);
        closeEveryWindow();
    }
    workers::joinAll();
    return 0;
}

} // namespace kalvento
