// The program, with a job started as soon as its first window is open: how the program
// ends while a job runs, seen from outside. Only the typing and the choice of the file are
// stood in for; the entry, the window and the job are the program's own.
//
//   program_with_job FILE
#include "app.hpp"
#include "main_win.hpp"

#include <cstdio>

namespace {

struct Job {
    GtkApplication* application = nullptr;
    const char* file = nullptr;
};

gboolean startJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    GList* windows = gtk_application_get_windows(job->application);
    kalvento::MainWin* win = windows ? kalvento::MainWin::from(GTK_WINDOW(windows->data)) : nullptr;
    if (!win)
        g_error("no window to start the job in");
    gtk_editable_set_text(GTK_EDITABLE(win->entryKey), "0123456789abcdef");
    gtk_editable_set_text(GTK_EDITABLE(win->entryIv), "fedcba9876543210");
    win->setFilename(job->file);
    g_signal_emit_by_name(win->btStart, "clicked");
    return G_SOURCE_REMOVE;
}

// Runs as "activate" is emitted, before the application's own handler has opened the window.
gboolean onActivate(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->application = GTK_APPLICATION(g_value_get_object(&values[0]));
    g_idle_add(startJob, job);
    return FALSE; // once
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    static Job job;
    job.file = argv[1];
    g_type_class_ref(G_TYPE_APPLICATION);
    g_signal_add_emission_hook(g_signal_lookup("activate", G_TYPE_APPLICATION), 0, onActivate, &job,
                               nullptr);
    char* program_only[] = {argv[0], nullptr};
    return kalvento::runProgram(1, program_only);
}
