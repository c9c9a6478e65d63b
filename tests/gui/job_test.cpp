// Start: the checks, the worker, the tool's run and the hand-back to the window.
#include "dialog_driver.hpp"
#include "gui_harness.hpp"

#include "tool_runner.hpp"
#include "workers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace harness;
using kalvento::MainWin;

namespace {

// A point that a job's worker cannot pass until the test opens it. The test's end opens
// every gate still there, so a failed assertion never leaves a worker waiting at one.
class Gate {
  public:
    explicit Gate(bool open) : open_(open) {
        std::lock_guard lock{allMutex()};
        all().insert(this);
    }
    ~Gate() {
        std::lock_guard lock{allMutex()};
        all().erase(this);
    }
    void open() { set(true); }
    void close() { set(false); }
    void pass() {
        std::unique_lock lock{mutex_};
        opened_.wait(lock, [&] { return open_; });
    }
    static void openAll() {
        std::lock_guard lock{allMutex()};
        for (Gate* gate : all())
            gate->open();
    }

  private:
    static std::set<Gate*>& all() {
        static std::set<Gate*> gates;
        return gates;
    }
    static std::mutex& allMutex() {
        static std::mutex mutex;
        return mutex;
    }
    void set(bool open) {
        std::lock_guard lock{mutex_};
        open_ = open;
        opened_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_;
};

// A window whose jobs wait at a gate before they start their work, so a test can act
// between the accepted click and the worker's first step, and at another once the work
// is done, before the worker's last hand-back.
class GatedWin : public MainWin {
  public:
    using MainWin::MainWin;

    void runJob(std::string key, std::string iv, std::string path) override {
        before.pass();
        MainWin::runJob(std::move(key), std::move(iv), std::move(path));
        after.pass();
    }
    void openGate() { before.open(); }

    Gate before{false};
    Gate after{true};
};

// Records on which thread the window's object goes: its weak-reference notification, and
// the window object's destructor.
class ProbeWin : public GatedWin {
  public:
    struct Record {
        std::atomic<std::thread::id> notified;
        std::atomic<std::thread::id> destroyed;
    };
    ProbeWin(GtkApplication* application, Record* record) : GatedWin(application), record_(record) {
        g_object_weak_ref(
            G_OBJECT(window()),
            [](gpointer data, GObject*) {
                static_cast<Record*>(data)->notified = std::this_thread::get_id();
            },
            record);
    }
    ~ProbeWin() override { record_->destroyed = std::this_thread::get_id(); }

  private:
    Record* record_;
};

// A window whose job, once the tool has run, fails with what FAIL throws.
class FailingWin : public MainWin {
  public:
    FailingWin(GtkApplication* application, void (*fail)()) : MainWin(application), fail_(fail) {}
    void runJob(std::string key, std::string iv, std::string path) override {
        MainWin::runJob(std::move(key), std::move(iv), std::move(path));
        fail_();
    }

  private:
    void (*fail_)();
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Starts the peak over from the present size, so earlier tests of this process do not
// count. Where the kernel refuses, the peak covers the whole process: a stricter bound.
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool spinning(MainWin* win) {
    gboolean value = FALSE;
    g_object_get(win->spinner, "spinning", &value, nullptr);
    return value;
}

class JobTest : public AppTest {
  public:
    void SetUp() override {
        AppTest::SetUp();
        folder_ = std::make_unique<TempDir>();
        file_ = writeFile(*folder_ / "notes.txt", "plain text");
    }
    void TearDown() override {
        Gate::openAll();
        AppTest::TearDown();
        folder_.reset();
    }

    kalvento::app* application() { return app_.get(); }

    // Fills the entries and chooses FILE through the file dialog, as a user would.
    void prepare(MainWin* win, const std::string& key = "0123456789abcdef",
                 const std::string& iv = "fedcba9876543210") {
        setText(win->entryKey, key);
        setText(win->entryIv, iv);
        g_signal_emit_by_name(win->btFileName, "clicked");
        ASSERT_TRUE(dialog_driver::accept(file_));
        ASSERT_EQ(win->filename, file_);
    }
    static void start(MainWin* win) { g_signal_emit_by_name(win->btStart, "clicked"); }
    // Runs the loop until the job is over and every callback it posted has run.
    static bool finish(MainWin* win, int timeout_ms = 60000) {
        const bool ended = iterateUntil([&] { return !win->jobInFlight(); }, timeout_ms);
        drain();
        return ended;
    }
    static bool runToEnd(MainWin* win) {
        start(win);
        return finish(win);
    }
    template <typename Win, typename... Args> Win* openWindow(Args... args) {
        auto* win = new Win(app_->application(), args...);
        gtk_window_present(win->window());
        return win;
    }
    GatedWin* gatedWindow() { return openWindow<GatedWin>(); }

    std::unique_ptr<TempDir> folder_;
    std::string file_;
};

TEST_F(JobTest, ToolGetsEightArgumentsAndRunsInTheFilesFolder) {
    FakeTool tool;
    struct Case {
        const char* row;
        const char* mode_word;
    };
    MainWin* win = activate();
    // Blanks and quotes reach the tool as one argument each, unchanged.
    const std::string key = " key with \"quotes\" and 'more' ";
    const std::string iv = "iv  \"16\" bytes!!";
    ASSERT_EQ(iv.size(), 16u);
    prepare(win, key, iv);
    for (const Case& c : std::array<Case, 2>{{{"Crypt", "crypt"}, {"Decrypt", "decrypt"}}}) {
        SCOPED_TRACE(c.row);
        gtk_combo_box_set_active_id(win->cmbMode, c.row);
        const size_t before = tool.calls().size();
        ASSERT_TRUE(runToEnd(win));
        auto calls = tool.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().args, (std::vector<std::string>{"--mode", c.mode_word, "--key", key,
                                                               "--iv", iv, "--filename", file_}));
        EXPECT_EQ(calls.back().cwd, folder_->path());
    }
    // The working directory is not changed back, and the next job moves it again.
    char* cwd = g_get_current_dir();
    EXPECT_EQ(std::string{cwd}, folder_->path());
    g_free(cwd);

    TempDir other;
    file_ = writeFile(other / "second.txt", "x");
    prepare(win);
    ASSERT_TRUE(runToEnd(win));
    EXPECT_EQ(tool.calls().back().cwd, other.path());
}

TEST_F(JobTest, SilentRunShowsNothingAndReturnsToIdle) {
    FakeTool tool;
    // Held, so the busy state cannot come and go within one turn of the main loop.
    tool.hold("job");
    MainWin* win = activate();
    prepare(win);
    StdoutCapture out;
    start(win);
    ASSERT_TRUE(iterateUntil([&] { return spinning(win); }));
    EXPECT_FALSE(sensitive(win->btStart));
    tool.release("job");
    ASSERT_TRUE(finish(win));
    EXPECT_FALSE(spinning(win));
    EXPECT_TRUE(sensitive(win->btStart));
    EXPECT_TRUE(errorWindows().empty());
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(win->errorText.empty());
}

TEST_F(JobTest, AnyOutputIsOneErrorWindowAndALineOnStdout) {
    FakeTool tool;
    MainWin* win = activate();
    prepare(win);
    for (const std::string output : {"\n", "cannot read notes.txt\nsecond line <b> & more"}) {
        SCOPED_TRACE(output);
        tool.setOutput("job", output);
        StdoutCapture out;
        ASSERT_TRUE(runToEnd(win));
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_EQ(shown, output);
        EXPECT_EQ(out.text(), output + "\n");
        EXPECT_TRUE(win->errorText.empty());
        EXPECT_TRUE(sensitive(win->btStart));
        EXPECT_FALSE(spinning(win));
        closeAllErrorWindows();
    }
}

// Megabytes of output would take the label hours to lay out; the window shows the start.
TEST_F(JobTest, HugeOutputIsShownClippedAndWrittenWhole) {
    FakeTool tool;
    std::string output;
    for (int i = 0; output.size() < 1024 * 1024; ++i)
        output += "line " + std::to_string(i) + " of what the tool printed\n";
    tool.setOutput("job", output);
    MainWin* win = activate();
    prepare(win);
    StdoutCapture out;
    ASSERT_TRUE(runToEnd(win));
    std::string shown;
    ASSERT_TRUE(oneErrorWindow(&shown));
    EXPECT_EQ(shown.rfind("line 0 of what the tool printed\nline 1 ", 0), 0u);
    EXPECT_LT(shown.size(), 20u * 1024);
    EXPECT_NE(shown.find(" bytes not shown here; standard output has them]"), std::string::npos);
    EXPECT_EQ(out.text(), output + "\n");
}

// After long output the window keeps in sight how much the runner left out and what
// stopped the tool, and says no more of standard output than it holds.
TEST_F(JobTest, ClippedOutputKeepsItsClosingLinesInSight) {
    FakeTool tool;
    constexpr size_t kPrinted = 20'000'000;
    tool.setCommands("job", "yes 'the tool says this again' | head -c " + std::to_string(kPrinted) +
                                "; kill -TERM $$");
    MainWin* win = activate();
    prepare(win);
    StdoutCapture out;
    ASSERT_TRUE(runToEnd(win));
    std::string shown;
    ASSERT_TRUE(oneErrorWindow(&shown));
    const std::string closing = "\n[" + std::to_string(kPrinted - kalvento::kKeptOutputBytes) +
                                " more bytes of output were left out]\n"
                                "kalvento was stopped by signal 15 (SIGTERM)";
    ASSERT_TRUE(shown.ends_with(closing)) << shown.substr(shown.size() - 200);
    EXPECT_LT(shown.size(), 20u * 1024);

    // The bytes that the window leaves out are all on standard output, between what it shows.
    const std::string printed = out.text();
    const size_t note = shown.rfind("\n[", shown.size() - closing.size() - 1);
    ASSERT_NE(note, std::string::npos);
    size_t hidden = 0;
    const char* format = "\n[%zu bytes not shown here; standard output has them]";
    ASSERT_EQ(std::sscanf(shown.c_str() + note, format, &hidden), 1) << shown.substr(note, 100);
    EXPECT_TRUE(printed.starts_with(shown.substr(0, note)));
    EXPECT_TRUE(printed.ends_with(closing + "\n"));
    EXPECT_EQ(printed.size(), note + hidden + closing.size() + 1);
}

// Counts what the toolkit reports at warning level or worse, and passes it on as usual.
class ToolkitReports {
  public:
    ToolkitReports() {
        static const bool installed = [] {
            g_log_set_writer_func(write, nullptr, nullptr);
            return true;
        }();
        (void)installed;
        start_ = count().load();
    }
    int sinceStart() const { return count().load() - start_; }

  private:
    static std::atomic<int>& count() {
        static std::atomic<int> reports{0};
        return reports;
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n,
                                  gpointer data) {
        if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
            ++count();
        return g_log_writer_default(level, fields, n, data);
    }
    int start_ = 0;
};

// Whatever the tool prints, its error window fits a small screen with Ok in reach.
TEST_F(JobTest, ErrorWindowFitsASmallScreen) {
    constexpr int kScreenWidth = 1280;
    constexpr int kScreenHeight = 720;
    const auto repeated = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    std::string progress;
    std::string separated;
    std::string short_lines;
    for (int i = 0; i < 3000; ++i) {
        progress += "working " + std::to_string(i) + "\r";
        separated += "line " + std::to_string(i) + "\xe2\x80\xa8";
    }
    for (int i = 0; i < 50; ++i)
        short_lines += "line " + std::to_string(i) + "\n";
    const std::pair<const char*, std::string> outputs[] = {
        {"a progress line redrawn with carriage returns", progress + "error: disk full\n"},
        {"one line of 16,000 bytes", repeated("x", 16000)},
        {"3,000 lines ended by U+2028", separated},
        {"50 short lines", short_lines},
        {"one line of 8,000 wide characters", repeated("\xe6\x97\xa5", 8000)},
        {"100 of the widest letter", repeated("W", 100)},
    };
    FakeTool tool;
    MainWin* win = activate();
    prepare(win);
    for (const auto& [what, output] : outputs) {
        SCOPED_TRACE(what);
        tool.setOutput("job", output);
        const ToolkitReports reports;
        StdoutCapture out;
        ASSERT_TRUE(runToEnd(win));
        const auto windows = errorWindows();
        ASSERT_EQ(windows.size(), 1u);
        GtkWidget* error_window = GTK_WIDGET(windows[0]);
        ASSERT_TRUE(iterateUntil([&] {
            return gtk_widget_get_mapped(error_window) && gtk_widget_get_height(error_window) > 0;
        }));
        drain();
        EXPECT_LE(gtk_widget_get_width(error_window), kScreenWidth);
        EXPECT_LE(gtk_widget_get_height(error_window), kScreenHeight);
        const auto buttons = findAll(error_window, GTK_TYPE_BUTTON);
        ASSERT_EQ(buttons.size(), 1u);
        graphene_rect_t ok;
        ASSERT_TRUE(gtk_widget_compute_bounds(buttons[0], error_window, &ok));
        EXPECT_LE(ok.origin.y + ok.size.height, gtk_widget_get_height(error_window));
        EXPECT_EQ(reports.sinceStart(), 0);
        // Standard output still has every byte.
        const std::string printed = out.text();
        EXPECT_TRUE(printed == output + "\n") << printed.size() << " bytes printed";
        closeAllErrorWindows();
    }
}

TEST_F(JobTest, OneJobAtATime) {
    FakeTool tool;
    tool.hold("job");
    GatedWin* win = gatedWindow();
    prepare(win);

    // A second click before the busy callback has run starts nothing.
    start(win);
    start(win);
    EXPECT_TRUE(win->jobInFlight());
    win->openGate();
    ASSERT_TRUE(iterateUntil([&] { return spinning(win); }));

    // The mode list leaves Start insensitive during the job; a click still starts nothing.
    gtk_combo_box_set_active_id(win->cmbMode, "Decrypt");
    EXPECT_FALSE(sensitive(win->btStart));
    start(win);
    tool.release("job");
    ASSERT_TRUE(finish(win));
    EXPECT_EQ(tool.calls().size(), 1u);
    EXPECT_TRUE(errorWindows().empty());

    // Once it has finished, Start works again.
    ASSERT_TRUE(runToEnd(win));
    EXPECT_EQ(tool.calls().size(), 2u);
}

// Two windows share the process's one working directory: only one job may move it.
TEST_F(JobTest, OneJobInTheWholeProcess) {
    FakeTool tool;
    tool.hold("job");
    MainWin* first = activate();
    prepare(first);
    const std::string first_file = file_;
    MainWin* second = activate();
    TempDir other;
    file_ = writeFile(other / "other.txt", "x");
    prepare(second);
    int second_spinner_changes = 0;
    g_signal_connect_swapped(second->spinner, "notify::spinning", G_CALLBACK(+[](int* n) { ++*n; }),
                             &second_spinner_changes);

    // Back to back, before any callback of the job: every Start is insensitive at once.
    start(first);
    start(second);
    EXPECT_FALSE(sensitive(first->btStart));
    EXPECT_FALSE(sensitive(second->btStart));
    ASSERT_TRUE(iterateUntil([&] { return spinning(first); }));
    // The worker may not have started the tool yet; the third window's generation below
    // runs it too, and the job's run must be the first in the log.
    ASSERT_TRUE(iterateUntil([&] { return tool.calls().size() == 1; }));

    // Neither a window opened during the job nor the mode list gives Start back.
    MainWin* third = activate();
    EXPECT_FALSE(sensitive(third->btStart));
    gtk_combo_box_set_active_id(second->cmbMode, "Decrypt");
    EXPECT_FALSE(sensitive(second->btStart));
    gtk_combo_box_set_active_id(third->cmbMode, "Gen Key and Iv");

    tool.release("job");
    ASSERT_TRUE(finish(first));
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 3u); // the job, then the third window's genkey and geniv
    EXPECT_EQ(calls[0].args.back(), first_file);
    EXPECT_EQ(calls[0].cwd, folder_->path());
    EXPECT_EQ(second_spinner_changes, 0);
    EXPECT_TRUE(errorWindows().empty());

    // Each Start is back to what its window's mode asks.
    EXPECT_TRUE(sensitive(first->btStart));
    EXPECT_TRUE(sensitive(second->btStart));
    EXPECT_FALSE(sensitive(third->btStart));
}

TEST_F(JobTest, WorkerActsOnTheModeItReadsAndThePathAtItsStart) {
    FakeTool tool;
    tool.setOutput("genkey", "GENERATEDKEY0000\n");
    tool.setOutput("geniv", "GENERATEDIV00000\n");

    // Switched from Crypt to Decrypt after the click: the file is decrypted.
    GatedWin* win = gatedWindow();
    prepare(win);
    start(win);
    gtk_combo_box_set_active_id(win->cmbMode, "Decrypt");
    win->openGate();
    ASSERT_TRUE(finish(win));
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].args[1], "decrypt");

    // Switched to "Gen Key and Iv": generation runs, the job runs no tool, Start ends
    // insensitive as that mode asks.
    GatedWin* second = gatedWindow();
    prepare(second);
    int spinner_changes = 0;
    g_signal_connect_swapped(second->spinner, "notify::spinning", G_CALLBACK(+[](int* n) { ++*n; }),
                             &spinner_changes);
    start(second);
    gtk_combo_box_set_active_id(second->cmbMode, "Gen Key and Iv");
    EXPECT_FALSE(sensitive(second->btStart));
    second->openGate();
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(spinner_changes, 2); // started, then stopped
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--mode", "genkey"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"--mode", "geniv"}));
    EXPECT_FALSE(spinning(second));
    EXPECT_FALSE(sensitive(second->btStart));
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(JobTest, RefusedClickStartsNothing) {
    FakeTool tool;
    MainWin* win = activate();
    struct Case {
        std::string key, iv;
        bool choose;
        const char* message;
    };
    const std::array<Case, 4> cases{{
        {"short", "also wrong", false, "Key must be at least 16 bytes!"},
        {"0123456789abcdef", "fifteen bytes..", false, "Iv must be 16 bytes!"},
        {"0123456789abcdef", "0123456789abcdef", false, "Please insert a valid filename!"},
        {"0123456789abcdef", "0123456789abcdef", true, "Please insert a valid filename!"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        setText(win->entryKey, c.key);
        setText(win->entryIv, c.iv);
        if (c.choose) {
            prepare(win);
            ASSERT_EQ(unlink(file_.c_str()), 0); // chosen, then deleted before the click
            setText(win->entryKey, c.key);
            setText(win->entryIv, c.iv);
        }
        start(win);
        drain();
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_EQ(shown, c.message);
        EXPECT_FALSE(win->jobInFlight());
        EXPECT_TRUE(sensitive(win->btStart));
        closeAllErrorWindows();
    }
    EXPECT_TRUE(tool.calls().empty());
}

TEST_F(JobTest, FailuresOnTheWorkerAreShownAndTheWindowReturnsToIdle) {
    // No kalvento anywhere on PATH.
    std::optional<PathGuard> path{std::in_place};
    TempDir empty;
    PathGuard::set(empty.path());
    MainWin* win = activate();
    prepare(win);
    {
        StdoutCapture out;
        ASSERT_TRUE(runToEnd(win));
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_NE(shown.find("kalvento"), std::string::npos);
        EXPECT_EQ(out.text(), shown + "\n");
        EXPECT_FALSE(spinning(win));
        EXPECT_TRUE(sensitive(win->btStart));
        closeAllErrorWindows();
    }
    path.reset();

    // The file's folder disappears between the checks and the worker's change into it.
    FakeTool tool;
    GatedWin* gated = gatedWindow();
    TempDir doomed;
    file_ = writeFile(doomed / "gone.txt", "x");
    prepare(gated);
    start(gated);
    std::filesystem::remove_all(doomed.path());
    gated->openGate();
    ASSERT_TRUE(finish(gated));
    std::string shown;
    ASSERT_TRUE(oneErrorWindow(&shown));
    // The system's text, in the language of the locale that the toolkit took on.
    EXPECT_EQ(shown, doomed.path() + ": " + std::system_category().message(ENOENT));
    EXPECT_TRUE(tool.calls().empty());
    EXPECT_TRUE(sensitive(gated->btStart));
}

// Whenever the user closes a window, its job's last reference to it goes on the main
// thread: the toolkit must never dispose a window on a worker.
TEST_F(JobTest, ClosedWindowGoesOnTheMainThread) {
    FakeTool tool;
    enum class Close { beforeTheCallbacks, whileBusy, afterTheCallbacksBeforeTheThreadEnds };
    const std::pair<Close, const char*> cases[] = {
        {Close::beforeTheCallbacks, "closed before the job's callbacks"},
        {Close::whileBusy, "closed while the job is busy"},
        {Close::afterTheCallbacksBeforeTheThreadEnds,
         "closed after the callbacks posted so far have run, before the thread ends"},
    };
    // The application lives on in another window.
    MainWin* other = activate();
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        ProbeWin::Record record;
        auto* win = openWindow<ProbeWin>(&record);
        prepare(win);
        if (when != Close::beforeTheCallbacks)
            win->before.open();
        if (when == Close::whileBusy)
            tool.hold("job");
        if (when == Close::afterTheCallbacksBeforeTheThreadEnds)
            win->after.close();

        start(win);
        // The job holds the window's object, so WIN stays valid until its thread lets go.
        if (when == Close::beforeTheCallbacks) {
            gtk_window_destroy(win->window());
            win->before.open();
        } else {
            // Every callback that the job has posted by now has run.
            ASSERT_TRUE(iterateUntil([&] { return spinning(win) || !win->jobInFlight(); }));
            drain();
            gtk_window_destroy(win->window());
            if (when == Close::whileBusy)
                tool.release("job");
            else
                win->after.open();
        }
        ASSERT_TRUE(iterateUntil([&] { return record.destroyed.load() != std::thread::id{}; }));
        kalvento::workers::joinAll();
        EXPECT_EQ(record.notified.load(), std::this_thread::get_id());
        EXPECT_EQ(record.destroyed.load(), std::this_thread::get_id());
        // The job's end gives the other window its Start back, though its own window is gone.
        EXPECT_FALSE(MainWin::jobInFlight());
        EXPECT_TRUE(sensitive(other->btStart));
    }
}

TEST_F(JobTest, ClosingTheWindowDuringAJobKeepsTheOutputAndFreesTheWindow) {
    FakeTool tool;
    tool.hold("job");
    tool.setOutput("job", "complaint");
    MainWin* win = activate();
    prepare(win);
    bool finalized = false;
    g_object_weak_ref(
        G_OBJECT(win->window()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
        &finalized);
    StdoutCapture out;
    start(win);
    ASSERT_TRUE(iterateUntil([&] { return spinning(win); }));
    gtk_window_destroy(win->window());
    tool.release("job");
    kalvento::workers::joinAll();
    ASSERT_TRUE(iterateUntil([&] { return finalized; }));
    drain();
    EXPECT_EQ(out.text(), "complaint\n");
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(JobTest, ToolStoppedBySignalIsAFailure) {
    FakeTool tool;
    MainWin* win = activate();
    prepare(win);
    struct Case {
        std::string output;
        std::string commands;
        std::string error; // empty: no error window, nothing on stdout
    };
    const Case cases[] = {
        {"", "kill -KILL $$", "kalvento was stopped by signal 9 (SIGKILL)"},
        {"", "kill -TERM $$", "kalvento was stopped by signal 15 (SIGTERM)"},
        {"half a line", "kill -KILL $$", "half a line\nkalvento was stopped by signal 9 (SIGKILL)"},
        {"a line\n", "kill -TERM $$", "a line\nkalvento was stopped by signal 15 (SIGTERM)"},
        // An exit status alone, even the one a shell gives a killed command, is no failure.
        {"", "exit 137", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands + " after \"" + c.output + "\"");
        tool.setOutput("job", c.output);
        tool.setCommands("job", c.commands);
        StdoutCapture out;
        ASSERT_TRUE(runToEnd(win));
        if (c.error.empty()) {
            EXPECT_TRUE(errorWindows().empty());
            EXPECT_EQ(out.text(), "");
        } else {
            std::string shown;
            ASSERT_TRUE(oneErrorWindow(&shown));
            EXPECT_EQ(shown, c.error);
            EXPECT_EQ(out.text(), c.error + "\n");
        }
        EXPECT_FALSE(spinning(win));
        EXPECT_TRUE(sensitive(win->btStart));
        closeAllErrorWindows();
    }
}

// A tool that prints without end cannot take the application's memory; the job ends.
TEST_F(JobTest, EndlessOutputKeepsMemoryBounded) {
    FakeTool tool;
    constexpr size_t kPrinted = size_t{1} << 30;
    tool.setCommands("job", "yes 'the tool says this again and again' | head -c " +
                                std::to_string(kPrinted));
    MainWin* win = activate();
    prepare(win);
    resetPeakResident();
    StdoutCapture out;
    start(win);
    ASSERT_TRUE(finish(win, 120000));
    const long peak_kib = peakResidentKib();

    std::string shown;
    ASSERT_TRUE(oneErrorWindow(&shown));
    EXPECT_EQ(shown.rfind("the tool says this again and again\n", 0), 0u);
    EXPECT_TRUE(win->isOpen());
    EXPECT_TRUE(sensitive(win->btStart));
    EXPECT_FALSE(spinning(win));
    const std::string note = "\n[" + std::to_string(kPrinted - kalvento::kKeptOutputBytes) +
                             " more bytes of output were left out]\n";
    const std::string printed = out.text();
    EXPECT_EQ(printed.size(), kalvento::kKeptOutputBytes + note.size());
    EXPECT_TRUE(printed.ends_with(note));

    // Sanitizers add shadow memory and keep freed blocks, so their resident size says
    // nothing about ours; there the figure is only reported.
    if (kSanitized)
        std::fprintf(stderr, "peak resident size %ld KiB (not checked in this build)\n", peak_kib);
    else
        EXPECT_LT(peak_kib, 200 * 1024);
}

TEST_F(JobTest, UnexpectedFailureOnTheWorkerIsTheJobsError) {
    FakeTool tool;
    struct Case {
        const char* what;
        void (*fail)();
        const char* message;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"anything else", [] { throw 42; }, "unexpected failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* win = openWindow<FailingWin>(c.fail);
        prepare(win);
        StdoutCapture out;
        ASSERT_TRUE(runToEnd(win));
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_EQ(shown, c.message);
        EXPECT_EQ(out.text(), std::string{c.message} + "\n");
        EXPECT_FALSE(spinning(win));
        EXPECT_TRUE(sensitive(win->btStart));
        closeAllErrorWindows();
        gtk_window_destroy(win->window());
    }
    EXPECT_EQ(tool.calls().size(), 2u);
}

// "_Exit" while a job runs: the run ends at once, the program's end waits for the tool,
// whose output still reaches stdout; no window opens any more.
TEST_F(JobTest, ExitWhileAJobRunsWaitsForTheTool) {
    FakeTool tool;
    tool.hold("job");
    tool.setOutput("job", "finished late");
    struct Context {
        JobTest* test;
        MainWin* win = nullptr;
    } context{this};
    g_signal_connect_swapped(
        app_->application(), "activate", G_CALLBACK(+[](Context* c) {
            c->win = c->test->application()->currentWindow();
            c->test->prepare(c->win);
            start(c->win);
            // Quit once the job is busy, from the loop that the run drives.
            g_timeout_add(
                50,
                +[](gpointer data) -> gboolean {
                    auto* ctx = static_cast<Context*>(data);
                    if (!spinning(ctx->win))
                        return G_SOURCE_CONTINUE;
                    g_action_group_activate_action(
                        G_ACTION_GROUP(ctx->test->application()->application()), "exit", nullptr);
                    return G_SOURCE_REMOVE;
                },
                c);
        }),
        &context);
    StdoutCapture out;
    char arg0[] = "kalvento-gui";
    char* argv[] = {arg0, nullptr};
    g_application_run(G_APPLICATION(app_->application()), 1, argv);
    EXPECT_EQ(out.text(), "");
    tool.release("job");
    kalvento::workers::joinAll();
    EXPECT_EQ(out.text(), "finished late\n");
    EXPECT_EQ(tool.calls().size(), 1u);
    EXPECT_TRUE(errorWindows().empty());
}

} // namespace
