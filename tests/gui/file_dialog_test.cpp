// The GtkFileDialog layer for GTK < 4.10, driven through the toolkit's own chooser window.
#include "dialog_driver.hpp"
#include "file_dialog.h"
#include "glib_ptr.hpp"
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if !GTK_CHECK_VERSION(4, 10, 0)

namespace {

using kalvento::ErrorPtr;
using kalvento::outParam;
using kalvento::Ref;

// Chooses both which request start() begins and which finish function onDone() calls, so an
// Outcome's kind must match the request it is passed to.
enum class Kind { Open, Save };

// What a request's completion received.
struct Outcome {
    // The kind is fixed at construction because onDone() reads it to decide how to finish the
    // result.
    explicit Outcome(Kind k) : kind(k) {}

    Kind kind;
    // Counts completions; the tests expect exactly 1 after draining, so a repeated or missing
    // callback shows up here.
    int calls = 0;
    // Not a held reference: it is only compared with the dialog's address, and the dialog may
    // already be freed.
    GObject* source = nullptr;
    Ref<GFile> file;
    ErrorPtr error;

    // An empty string when the request gave no file, so a comparison with an expected path fails
    // readably instead of dereferencing null.
    std::string path() const { return file ? g_file_peek_path(file.get()) : ""; }
};

// Records every call, even a second one, before finishing. The finish call follows the GIO
// convention: null with ERROR set on failure, or a new file reference that `file` takes over.
void onDone(GObject* source, GAsyncResult* result, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    ++outcome->calls;
    outcome->source = source;
    auto* dialog = GTK_FILE_DIALOG(source);
    outcome->file.reset(
        outcome->kind == Kind::Open
            ? gtk_file_dialog_open_finish(dialog, result, outParam(outcome->error))
            : gtk_file_dialog_save_finish(dialog, result, outParam(outcome->error)));
}

// Starts a request; its completion must wait for the main loop.
void start(GtkFileDialog* dialog, Outcome& outcome, GtkWindow* parent = nullptr,
           GCancellable* cancellable = nullptr) {
    // The completion gets &outcome as user data, so the Outcome must outlive the request.
    if (outcome.kind == Kind::Open)
        gtk_file_dialog_open(dialog, parent, cancellable, onDone, &outcome);
    else
        gtk_file_dialog_save(dialog, parent, cancellable, onDone, &outcome);
    // Checked at once: a completion counted here would mean the request finished inside the call
    // instead of from the main loop.
    EXPECT_EQ(outcome.calls, 0) << "completed inside the call";
}

// Exactly one completion, even once everything pending has run.
void expectCompletedOnce(const Outcome& outcome) {
    // Runs everything pending first, so a late second completion is also counted.
    harness::drain();
    EXPECT_EQ(outcome.calls, 1);
}

void expectError(const Outcome& outcome, GtkDialogError code, const char* message) {
    expectCompletedOnce(outcome);
    EXPECT_FALSE(outcome.file);
    ASSERT_TRUE(outcome.error);
    // On a mismatch, the streamed domain name and code show what error came instead.
    EXPECT_TRUE(g_error_matches(outcome.error.get(), GTK_DIALOG_ERROR, code))
        << g_quark_to_string(outcome.error->domain) << " " << outcome.error->code;
    // The message is compared verbatim, not only the code.
    EXPECT_STREQ(outcome.error->message, message);
}

class FileDialogTest : public ::testing::Test {
  protected:
    // The parent is destroyed and pending work drained before the check, so any toplevel still
    // listed really was left behind, such as a chooser or a stray message window.
    void TearDown() override {
        if (parent_)
            gtk_window_destroy(parent_);
        harness::drain();
        for (GtkWindow* window : harness::toplevels())
            ADD_FAILURE() << "left open: " << G_OBJECT_TYPE_NAME(window);
    }

    // Made and presented on first use, then reused by every request of the test, so transient-for
    // checks can compare against one window.
    GtkWindow* parent() {
        if (!parent_) {
            parent_ = GTK_WINDOW(gtk_window_new());
            gtk_window_present(parent_);
        }
        return parent_;
    }

    // One GtkFileDialog per test; OneDialogServesRequestsInTurn relies on reusing it for several
    // requests.
    Ref<GtkFileDialog> dialog_{gtk_file_dialog_new()};
    harness::TempDir dir_;

  private:
    GtkWindow* parent_ = nullptr;
};

TEST_F(FileDialogTest, OpenShowsAChooserForTheParentAndGivesTheChosenFile) {
    const std::string notes = harness::writeFile(dir_ / "notes.txt", "n");
    EXPECT_TRUE(gtk_file_dialog_get_modal(dialog_.get())) << "modal by default, as in GTK 4.10";

    // The same dialog is asked twice, so the second pass also shows that a changed modal flag
    // reaches the next chooser.
    for (bool modal : {true, false}) {
        SCOPED_TRACE(modal ? "modal" : "not modal");
        gtk_file_dialog_set_modal(dialog_.get(), modal);
        Outcome outcome{Kind::Open};
        start(dialog_.get(), outcome, parent());

        GtkFileChooserDialog* chooser = dialog_driver::waitForChooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                  GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), parent());
        EXPECT_EQ(bool(gtk_window_get_modal(GTK_WINDOW(chooser))), modal);
        // The application sets nothing else and relies on the toolkit's defaults.
        Ref<GListModel> filters{gtk_file_chooser_get_filters(GTK_FILE_CHOOSER(chooser))};
        // Zero filters: the layer passes none on by itself.
        EXPECT_EQ(g_list_model_get_n_items(filters.get()), 0u);

        ASSERT_TRUE(dialog_driver::accept(notes));
        expectCompletedOnce(outcome);
        EXPECT_EQ(outcome.source, G_OBJECT(dialog_.get()));
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.path(), notes);
    }
}

// The caller judges the path itself: the chooser neither asks to replace an existing file
// nor opens a folder.
TEST_F(FileDialogTest, SaveGivesThePathAsChosenWhetherItExistsOrNot) {
    harness::writeFile(dir_ / "exists.txt", "x");
    ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (dir_ / "dangling").c_str()), 0);

    // Each name is a case the chooser's own save checks would intercept (new, existing, folder,
    // dangling link); accept() skips those checks.
    for (const char* name : {"new.json", "exists.txt", "folder", "dangling"}) {
        SCOPED_TRACE(name);
        Outcome outcome{Kind::Save};
        start(dialog_.get(), outcome, parent());
        GtkFileChooserDialog* chooser = dialog_driver::waitForChooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                  GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), parent());

        ASSERT_TRUE(dialog_driver::accept(dir_ / name));
        expectCompletedOnce(outcome);
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.path(), dir_ / name);
    }
    // Only new.json is checked, because it is the one name that did not exist beforehand.
    EXPECT_FALSE(g_file_test((dir_ / "new.json").c_str(), G_FILE_TEST_EXISTS))
        << "choosing a name creates nothing";
}

TEST_F(FileDialogTest, CancelAndCloseAreDismissedByUser) {
    const struct {
        const char* name;
        Kind kind;
        ::testing::AssertionResult (*dismiss)(int);
    } cases[] = {
        {"open, Cancel", Kind::Open, dialog_driver::cancel},
        {"open, window closed", Kind::Open, dialog_driver::close},
        {"save, Cancel", Kind::Save, dialog_driver::cancel},
        {"save, window closed", Kind::Save, dialog_driver::close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome{c.kind};
        start(dialog_.get(), outcome, parent());
        // The timeout is passed explicitly: a call through a function pointer cannot use the
        // default argument.
        ASSERT_TRUE(c.dismiss(dialog_driver::kTimeoutMs));
        expectError(outcome, GTK_DIALOG_ERROR_DISMISSED, "Dismissed by user");
    }
}

TEST_F(FileDialogTest, AcceptingWithNoFileFails) {
    Outcome outcome{Kind::Open};
    start(dialog_.get(), outcome, parent());
    GtkFileChooserDialog* chooser = dialog_driver::waitForChooser();
    ASSERT_NE(chooser, nullptr);
    // Lets the chooser handle what it queued when shown, before the action fires with nothing
    // selected.
    harness::drain();
    // Nothing selected: only the accept button's action, which skips the chooser's checks.
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(chooser), "response.activate", nullptr));
    // The completion arrives from the main loop, not inside the action, so it is awaited.
    ASSERT_TRUE(harness::iterateUntil([&] { return outcome.calls > 0; }));
    expectError(outcome, GTK_DIALOG_ERROR_FAILED, "No file was chosen");
}

TEST_F(FileDialogTest, CancellableCancelledIsCancelledByApplication) {
    for (bool before_start : {false, true}) {
        SCOPED_TRACE(before_start ? "cancelled before the request" : "cancelled while shown");
        Ref<GCancellable> cancellable{g_cancellable_new()};
        // Already cancelled: no chooser is awaited, yet start() still requires the error to come
        // from the main loop.
        if (before_start)
            g_cancellable_cancel(cancellable.get());
        Outcome outcome{Kind::Open};
        start(dialog_.get(), outcome, parent(), cancellable.get());
        if (!before_start) {
            ASSERT_NE(dialog_driver::waitForChooser(), nullptr);
            g_cancellable_cancel(cancellable.get());
        }
        ASSERT_TRUE(harness::iterateUntil([&] { return outcome.calls > 0; }));
        expectError(outcome, GTK_DIALOG_ERROR_CANCELLED, "Cancelled by application");
        // However it was cancelled, no chooser may stay shown.
        EXPECT_EQ(dialog_driver::shownChooser(), nullptr);
    }
}

TEST_F(FileDialogTest, OneDialogServesRequestsInTurn) {
    const std::string first = harness::writeFile(dir_ / "first.txt", "1");
    const std::string second = harness::writeFile(dir_ / "second.txt", "2");

    Outcome opened{Kind::Open};
    start(dialog_.get(), opened, parent());
    ASSERT_TRUE(dialog_driver::accept(first));
    expectCompletedOnce(opened);
    EXPECT_EQ(opened.path(), first);

    Outcome dismissed{Kind::Save};
    start(dialog_.get(), dismissed, parent());
    ASSERT_TRUE(dialog_driver::cancel());
    expectError(dismissed, GTK_DIALOG_ERROR_DISMISSED, "Dismissed by user");

    Outcome reopened{Kind::Open};
    start(dialog_.get(), reopened, parent());
    ASSERT_TRUE(dialog_driver::accept(second));
    expectCompletedOnce(reopened);
    EXPECT_EQ(reopened.path(), second);
    // Each request writes only into its own Outcome, so a later request cannot touch an earlier
    // result.
    EXPECT_EQ(opened.path(), first) << "an earlier result stays as it was";
}

// Tells whether an object has been finalized. Not a weak pointer: those are cleared when an
// object is disposed, and gtk_native_dialog_destroy disposes without finalizing.
class Watch {
  public:
    // The key includes this Watch's address: set_data_full with an existing key would replace the
    // older entry and run its notify, marking that object dead too early.
    explicit Watch(gpointer object) {
        const std::string key = "test-watch-" + std::to_string(reinterpret_cast<uintptr_t>(this));
        g_object_set_data_full(G_OBJECT(object), g_intern_string(key.c_str()),
                               new std::shared_ptr<bool>(alive_), [](gpointer flag) {
                                   auto* alive = static_cast<std::shared_ptr<bool>*>(flag);
                                   **alive = false;
                                   delete alive;
                               });
    }
    bool alive() const { return *alive_; }

  private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Watches every GtkFileChooserNative made while it lives, by wrapping the class's
// "constructed": the layer keeps its chooser to itself.
class NativeSpy {
  public:
    // Holding a class reference keeps the class loaded while its constructed pointer is swapped.
    NativeSpy() : klass_(G_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_FILE_CHOOSER_NATIVE))) {
        original_ = klass_->constructed;
        // Static because the vfunc is a plain function pointer with no user data, so only one spy
        // may exist at a time.
        current_ = this;
        klass_->constructed = [](GObject* object) {
            // The original runs first, so the object is fully constructed before it is watched.
            current_->original_(object);
            current_->made_.push_back(std::make_unique<Watch>(object));
        };
    }
    NativeSpy(const NativeSpy&) = delete;
    NativeSpy& operator=(const NativeSpy&) = delete;
    // Restores the original pointer before dropping the class reference, so no later object runs
    // the wrapper.
    ~NativeSpy() {
        klass_->constructed = original_;
        current_ = nullptr;
        g_type_class_unref(klass_);
    }

    // Objects seen since this spy was made, finalized or not.
    size_t made() const { return made_.size(); }
    size_t alive() const {
        return std::count_if(made_.begin(), made_.end(), [](auto& w) { return w->alive(); });
    }

  private:
    static inline NativeSpy* current_ = nullptr;
    GObjectClass* klass_;
    void (*original_)(GObject*) = nullptr;
    std::vector<std::unique_ptr<Watch>> made_;
};

// The request holds the dialog object until it completes, and then lets go of it and of
// the chooser, whichever way the request ends.
TEST_F(FileDialogTest, DialogAndChooserAreReleasedAfterTheRequest) {
    const std::string notes = harness::writeFile(dir_ / "notes.txt", "n");
    const struct {
        const char* name;
        void (*end)(const std::string& path, GCancellable* cancellable);
    } endings[] = {
        {"accepted",
         [](const std::string& path, GCancellable*) { ASSERT_TRUE(dialog_driver::accept(path)); }},
        {"dismissed",
         [](const std::string&, GCancellable*) { ASSERT_TRUE(dialog_driver::close()); }},
        {"cancelled",
         [](const std::string&, GCancellable* cancellable) { g_cancellable_cancel(cancellable); }},
    };

    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        Ref<GCancellable> cancellable{g_cancellable_new()};
        Outcome outcome{Kind::Open};
        NativeSpy natives;
        GtkFileDialog* dialog = gtk_file_dialog_new();
        // Kept as a plain address to compare with outcome.source after the dialog may be gone.
        const gpointer dialog_address = dialog;
        Watch dialog_watch{dialog};
        start(dialog, outcome, parent(), cancellable.get());
        // From here on, only the running request holds the dialog; dialog_watch tells whether that
        // hold lasts until completion.
        g_object_unref(dialog); // the request alone holds it now

        GtkFileChooserDialog* chooser = dialog_driver::waitForChooser();
        ASSERT_NE(chooser, nullptr);
        Watch chooser_watch{chooser};
        // Pending work runs before counting, so a native made late is counted too.
        harness::drain();
        EXPECT_EQ(natives.made(), 1u);
        EXPECT_TRUE(dialog_watch.alive()) << "released while the chooser is shown";

        // Each ending has a different trigger, but all must lead to one completion that names the
        // dialog.
        ending.end(notes, cancellable.get());
        ASSERT_TRUE(harness::iterateUntil([&] { return outcome.calls > 0; }));
        expectCompletedOnce(outcome);
        EXPECT_EQ(static_cast<gpointer>(outcome.source), dialog_address)
            << "the completion gets the dialog";

        // The Outcome drops its own references, so nothing the test holds keeps objects alive
        // while finalization is awaited.
        outcome.file.reset();
        outcome.error.reset();
        // The result of the wait is not checked here; the expectations below report which of the
        // three objects was never finalized.
        harness::iterateUntil(
            [&] { return !natives.alive() && !chooser_watch.alive() && !dialog_watch.alive(); });
        EXPECT_EQ(natives.alive(), 0u) << "GtkFileChooserNative not finalized";
        EXPECT_FALSE(chooser_watch.alive()) << "GtkFileChooserDialog not finalized";
        EXPECT_FALSE(dialog_watch.alive()) << "GtkFileDialog not finalized";
    }
}

} // namespace

#endif // GTK < 4.10
