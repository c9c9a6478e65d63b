// The main window: mode list, key and IV entries, file choice, key files and the job. The
// job is defined in main_win_job.cpp, the key-file requests in main_win_key_files.cpp.
#pragma once

#include "file_dialog.h"
#include "glib_ptr.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace kalvento {

class MainWin {
  public:
    // Builds the window as one of APPLICATION's windows; it is not shown yet. The window
    // owns this object: it lives until the toolkit finalizes the window.
    explicit MainWin(GtkApplication* application);
    virtual ~MainWin();

    MainWin(const MainWin&) = delete;
    MainWin& operator=(const MainWin&) = delete;

    GtkWindow* window() const { return window_; }
    static MainWin* from(GtkWindow* window);

    // False once the window has been closed. A job or a dialog may still hold the object,
    // and with it the widgets, but nothing is shown for a window the user has closed.
    bool isOpen() const;

    // Runs genkey then geniv and puts both outputs, trimmed of TRIM_SET at their ends,
    // into the entries. Blocks the main loop until both runs have ended.
    void generateKeyAndIv(std::string_view trim_set);

    virtual void onModeChanged();
    virtual gboolean onJobStarted();
    virtual gboolean onJobFinished();
    virtual gboolean showPendingError();
    virtual void runJob(std::string key, std::string iv, std::string path);
    virtual void showError(GtkWindow* parent, const std::string& title, const std::string& message);
    virtual bool validateInputs();
    virtual void onStartClicked();
    virtual void onInputFileChosen(GObject* source, GAsyncResult* result);
    virtual void onChooseFileClicked();
    virtual void saveKeyAndIv();
    virtual void loadKeyAndIv();
    virtual void showAbout();

    // Borrowed: the window's widget tree owns them.
    GtkGrid* grid0 = nullptr;
    GtkImage* imgLogo = nullptr;
    GtkComboBox* cmbMode = nullptr;
    GtkEntry* entryKey = nullptr;
    GtkEntry* entryIv = nullptr;
    GtkButton* btStart = nullptr;
    GtkSpinner* spinner = nullptr;
    GtkButton* btFileName = nullptr;
    GtkButton* btSaveKey = nullptr;
    GtkButton* btLoadKey = nullptr;
    // Owned.
    Ref<GtkFileDialog> fileDialog;
    // Plain state.
    std::string filename;
    std::string errorText;
    std::atomic<char> mode{'C'};

    // Whether any window of the process has a job in flight. Main thread only.
    static bool jobInFlight();
    // The one writer of `filename`: a job's worker reads it under the same lock.
    void setFilename(std::string path);

  private:
    // The path a new job works on. Workers read it through here, so a choice made on the
    // main thread at the same moment is seen whole or not at all.
    std::string chosenPath() const;

    enum class Callback { started, pendingError, finished };
    // Posts WHICH holding HELD, a reference to this window, or a new one when HELD is empty.
    void post(Callback which, Ref<GtkWindow> held = nullptr);
    void reportJobFailure(const std::string& message);
    // The worker's body. SELF is the thread's reference to this window.
    void startJobThread(std::string key, std::string iv, Ref<GtkWindow> self);
    // Start as the mode asks, and insensitive while a job is in flight: for this window, or
    // for every open window of the application.
    void updateStartButton();
    void updateStartButtons();

    GtkWindow* window_ = nullptr;
    // The window's application, still known once a closed window has left its list.
    GWeakRef application_;
    mutable std::mutex filenameLock_;
};

} // namespace kalvento
