/*
 * Lets GTK tests wait on the default GLib main context and search widget trees. iterateUntil and
 * drain both poll the context without blocking; toplevels and findAll return raw pointers that
 * hold no references.
 */
#include "toolkit.hpp"

namespace harness {

bool iterateUntil(const std::function<bool()>& done, int timeout_ms) {
    // g_get_monotonic_time counts microseconds, so 60000 ms gives a deadline 60,000,000 later.
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!done()) {
        // On timeout DONE is asked once more, so a condition met by the last iteration still
        // counts.
        if (g_get_monotonic_time() > deadline)
            return done();
        // Never block for long: a worker posts from another thread.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

void drain() {
    // Ends after three idle polls in a row, about 6 ms; any dispatched source resets the count.
    for (int quiet = 0; quiet < 3;) {
        if (g_main_context_iteration(nullptr, FALSE))
            quiet = 0;
        else {
            ++quiet;
            g_usleep(2000);
        }
    }
}

std::vector<GtkWindow*> toplevels() {
    std::vector<GtkWindow*> result;
    GListModel* list = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(list, i));
        result.push_back(window);
        // Drops the reference g_list_model_get_item added, so the pointer stays valid only while
        // the window lives.
        g_object_unref(window);
    }
    return result;
}

std::vector<GtkWidget*> findAll(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> found;
    // Root before its children, depth first, gives tree order.
    if (g_type_is_a(G_OBJECT_TYPE(root), type))
        found.push_back(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child)) {
        auto below = findAll(child, type);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

bool sensitive(GtkButton* button) {
    return gtk_widget_get_sensitive(GTK_WIDGET(button));
}

} // namespace harness
