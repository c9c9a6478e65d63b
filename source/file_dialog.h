/* GtkFileDialog (GTK 4.10) for older toolkits, built on GtkFileChooserNative.
 *
 * The application is written against the 4.10 calls; with GTK 4.10 or newer this header only
 * includes gtk.h and the toolkit's own dialog is used. Only the calls the application makes are
 * provided, with the toolkit's signatures and error domain.
 */
#ifndef KALVENTO_FILE_DIALOG_H
#define KALVENTO_FILE_DIALOG_H

#include <gtk/gtk.h>

#if !GTK_CHECK_VERSION(4, 10, 0)

G_BEGIN_DECLS

typedef enum {
    GTK_DIALOG_ERROR_FAILED,
    GTK_DIALOG_ERROR_CANCELLED,
    GTK_DIALOG_ERROR_DISMISSED,
} GtkDialogError;

#define GTK_DIALOG_ERROR (gtk_dialog_error_quark())
GQuark gtk_dialog_error_quark(void);

/* Registered as "KalventoFileDialog" so that it never clashes with the toolkit's type name. */
#define GTK_TYPE_FILE_DIALOG (gtk_file_dialog_get_type())
G_DECLARE_FINAL_TYPE(GtkFileDialog, gtk_file_dialog, GTK, FILE_DIALOG, GObject)

GtkFileDialog* gtk_file_dialog_new(void);

gboolean gtk_file_dialog_get_modal(GtkFileDialog* self);
void gtk_file_dialog_set_modal(GtkFileDialog* self, gboolean modal);

void gtk_file_dialog_open(GtkFileDialog* self, GtkWindow* parent, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);
GFile* gtk_file_dialog_open_finish(GtkFileDialog* self, GAsyncResult* result, GError** error);

void gtk_file_dialog_save(GtkFileDialog* self, GtkWindow* parent, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);
GFile* gtk_file_dialog_save_finish(GtkFileDialog* self, GAsyncResult* result, GError** error);

G_END_DECLS

#endif /* GTK < 4.10 */

#endif /* KALVENTO_FILE_DIALOG_H */
