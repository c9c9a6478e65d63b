/* GtkFileDialog for GTK older than 4.10: each request runs one GtkFileChooserNative. */
#include "file_dialog.h"

#if !GTK_CHECK_VERSION(4, 10, 0)

GQuark gtk_dialog_error_quark(void) {
    return g_quark_from_static_string("gtk-dialog-error-quark");
}

/* Only modality is kept; each request's chooser gets a NULL title and the default button labels,
   so no other dialog setting exists to carry over. */
struct _GtkFileDialog {
    GObject parent_instance;
    gboolean modal;
};

static void gtk_file_dialog_init(GTypeInstance* instance, gpointer klass) {
    (void)klass;
    GTK_FILE_DIALOG(instance)->modal = TRUE; /* the toolkit's default */
}

/* g_once_init_enter lets one caller register the type even if first calls race; with no class
   initializer there are no properties or signals, and the final flag forbids subclasses. */
GType gtk_file_dialog_get_type(void) {
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        GType type = g_type_register_static_simple(
            G_TYPE_OBJECT, g_intern_static_string("KalventoFileDialog"), sizeof(GtkFileDialogClass),
            NULL, sizeof(GtkFileDialog), gtk_file_dialog_init, G_TYPE_FLAG_FINAL);
        g_once_init_leave(&type_id, type);
    }
    return type_id;
}

GtkFileDialog* gtk_file_dialog_new(void) {
    return g_object_new(GTK_TYPE_FILE_DIALOG, NULL);
}

gboolean gtk_file_dialog_get_modal(GtkFileDialog* self) {
    g_return_val_if_fail(GTK_IS_FILE_DIALOG(self), TRUE);
    return self->modal;
}

void gtk_file_dialog_set_modal(GtkFileDialog* self, gboolean modal) {
    g_return_if_fail(GTK_IS_FILE_DIALOG(self));
    /* Any nonzero value is stored as TRUE, so the getter returns only TRUE or FALSE. */
    self->modal = modal != FALSE;
}

/* One open or save request: the task data of its GTask. */
typedef struct {
    /* Owned; stays NULL when the request was already cancelled at start, and is cleared on
       release. */
    GtkFileChooserNative* chooser;
    gulong response_handler;
    /* Watches the caller's cancellable on the task's context; NULL without a cancellable or once
       it has fired. */
    GSource* cancel_source;
} Request;

/* Clears every field it frees, so running again, as request_free does after request_complete, does
   nothing. The handler goes before the chooser is destroyed, so on_response can no longer run for
   this task. */
static void request_release(Request* request) {
    if (request->cancel_source != NULL) {
        g_source_destroy(request->cancel_source);
        g_clear_pointer(&request->cancel_source, g_source_unref);
    }
    if (request->chooser != NULL) {
        g_clear_signal_handler(&request->response_handler, request->chooser);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(request->chooser));
        g_clear_object(&request->chooser);
    }
}

/* Destroy notify of the task data, run when the GTask itself is finalized. */
static void request_free(gpointer data) {
    request_release(data);
    g_free(data);
}

/* Ends the request once: closes the chooser, then hands FILE or ERROR to the caller. Takes over
 * the reference on TASK that the pending request held. */
static void request_complete(GTask* task, GFile* file, GError* error) {
    /* Released before the task returns, so the chooser is gone before the caller's callback may
       start another request. */
    request_release(g_task_get_task_data(task));
    if (error != NULL)
        g_task_return_error(task, error);
    else
        g_task_return_pointer(task, file, g_object_unref);
    g_object_unref(task);
}

static void on_response(GtkNativeDialog* chooser, int response, gpointer data) {
    GTask* task = data;
    /* Cancel, closing the chooser or any response other than accept counts as dismissal. */
    if (response != GTK_RESPONSE_ACCEPT) {
        request_complete(
            task, NULL,
            g_error_new_literal(GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_DISMISSED, "Dismissed by user"));
        return;
    }
    /* A new reference; g_task_return_pointer takes it with g_object_unref as its free function. */
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
    if (file == NULL) {
        request_complete(
            task, NULL,
            g_error_new_literal(GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_FAILED, "No file was chosen"));
        return;
    }
    request_complete(task, file, NULL);
}

/* Whichever of this and on_response comes first completes the task; completion removes the other's
   handler or source, so the task is completed only once. */
static gboolean on_cancelled(GCancellable* cancellable, gpointer data) {
    (void)cancellable;
    GTask* task = data;
    Request* request = g_task_get_task_data(task);
    /* request_release would destroy this source while it runs; let the return value do it. */
    g_clear_pointer(&request->cancel_source, g_source_unref);
    request_complete(task, NULL,
                     g_error_new_literal(GTK_DIALOG_ERROR, GTK_DIALOG_ERROR_CANCELLED,
                                         "Cancelled by application"));
    return G_SOURCE_REMOVE;
}

static void start_request(GtkFileDialog* self, GtkFileChooserAction action, gpointer source_tag,
                          GtkWindow* parent, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    /* The task keeps SELF alive until the caller has been answered. */
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    /* The public function's address tags the task, so finish_request refuses an open result passed
       to save_finish and the reverse. */
    g_task_set_source_tag(task, source_tag);
    /* Our own CANCELLED error must reach the caller, not GIO's. */
    g_task_set_check_cancellable(task, FALSE);

    /* Zeroed, so releasing a request that never got a chooser skips that part. */
    Request* request = g_new0(Request, 1);
    g_task_set_task_data(task, request, request_free);

    /* Cancellation may come from any thread; a cancellable source brings it to the task's
     * context, and an already cancelled one fires at the next iteration. */
    if (cancellable != NULL) {
        request->cancel_source = g_cancellable_source_new(cancellable);
        g_source_set_callback(request->cancel_source, G_SOURCE_FUNC(on_cancelled), task, NULL);
        g_source_attach(request->cancel_source, g_task_get_context(task));
        /* Already cancelled: no chooser is made, and the source's callback alone completes the
           task. */
        if (g_cancellable_is_cancelled(cancellable))
            return;
    }

    request->chooser = gtk_file_chooser_native_new(NULL, parent, action, NULL, NULL);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->chooser), self->modal);
    /* The task pointer is not referenced again here; the reference from g_task_new is the one
       request_complete drops. */
    request->response_handler =
        g_signal_connect(request->chooser, "response", G_CALLBACK(on_response), task);
    /* Returns at once; the outcome arrives through on_response. */
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->chooser));
}

static GFile* finish_request(GtkFileDialog* self, GAsyncResult* result, gpointer source_tag,
                             GError** error) {
    g_return_val_if_fail(GTK_IS_FILE_DIALOG(self), NULL);
    /* The result must be a GTask whose source object is SELF. */
    g_return_val_if_fail(g_task_is_valid(result, self), NULL);
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == source_tag, NULL);
    /* Hands the caller the GFile reference, or NULL with ERROR set for a dismissal, cancellation
       or missing file. */
    return g_task_propagate_pointer(G_TASK(result), error);
}

void gtk_file_dialog_open(GtkFileDialog* self, GtkWindow* parent, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    g_return_if_fail(GTK_IS_FILE_DIALOG(self));
    g_return_if_fail(parent == NULL || GTK_IS_WINDOW(parent));
    g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));
    start_request(self, GTK_FILE_CHOOSER_ACTION_OPEN, gtk_file_dialog_open, parent, cancellable,
                  callback, user_data);
}

GFile* gtk_file_dialog_open_finish(GtkFileDialog* self, GAsyncResult* result, GError** error) {
    return finish_request(self, result, gtk_file_dialog_open, error);
}

void gtk_file_dialog_save(GtkFileDialog* self, GtkWindow* parent, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    g_return_if_fail(GTK_IS_FILE_DIALOG(self));
    g_return_if_fail(parent == NULL || GTK_IS_WINDOW(parent));
    g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));
    start_request(self, GTK_FILE_CHOOSER_ACTION_SAVE, gtk_file_dialog_save, parent, cancellable,
                  callback, user_data);
}

GFile* gtk_file_dialog_save_finish(GtkFileDialog* self, GAsyncResult* result, GError** error) {
    return finish_request(self, result, gtk_file_dialog_save, error);
}

#endif /* GTK < 4.10 */
