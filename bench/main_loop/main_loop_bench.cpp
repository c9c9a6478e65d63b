// How long the main loop stalls while a job runs a tool that prints a lot, and how long
// showing that output in the error window stalls it.
//
// Runs the real application and window in-process under the application's own main loop.
// A 5 ms timeout records how late each of its firings is. The timeline of one go:
//   1. settle, then Start, with a fake kalvento first on PATH that prints MIB MiB over a
//      few seconds. "Job": from the click until the window's pending-error callback runs.
//      The error window that the callback opens is held back (the window's showError is
//      wrapped), so the rest of the job's hand-back runs as usual.
//   2. settle, then "reference": the same probe with no job, as long as the job lasted.
//   3. error windows, each shown through the window's own showError and closed again:
//      texts of the sizes in the series, then the job's whole output. A watchdog reports
//      and ends the go when one of them blocks the loop past LIMIT_S seconds.
// It prints the figures and never fails because of a time.
//
//   main_loop_bench [MIB [PAUSE_MS [LIMIT_S [SERIES_KIB,...]]]]
//   defaults: 100 MiB, 30 ms between 1 MiB chunks, 120 s, 32,64,128,256,512
#include "app.hpp"
#include "files.hpp"
#include "main_win.hpp"
#include "output_pattern.h"
#include "tool_runner.hpp"
#include "toolkit.hpp"
#include "workers.hpp"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Micros = gint64;

constexpr unsigned kProbeMs = 5;
constexpr unsigned kSettleMs = 1000;
constexpr unsigned kShortSettleMs = 300;
constexpr double kTargetMs = 20.0;

Micros now() {
    return g_get_monotonic_time();
}
double ms(Micros micros) {
    return static_cast<double>(micros) / 1000.0;
}

struct Sample {
    Micros due;
    Micros late;
};

// One error window that the benchmark shows and closes.
struct Shown {
    size_t bytes = 0;
    bool job_output = false;
    Micros start = 0;    // showError called
    Micros returned = 0; // showError returned
    Micros painted = 0;  // its first frame painted
    Micros closed = 0;   // destroy called
    Micros gone = 0;     // destroy returned
};

struct Timeline {
    long mib = 100;
    long pause_ms = 30;
    long limit_s = 120;
    std::vector<size_t> series_kib{32, 64, 128, 256, 512};
    std::string folder;
    std::string file;
    std::string tool_log;
    std::string stdout_path;
    FILE* report = nullptr; // the terminal's standard output; fd 1 holds the job's line

    // Guards what the watchdog reads: the samples and the error windows' stamps.
    std::mutex lock;
    std::vector<Sample> samples;
    std::vector<Shown> shown;

    kalvento::app* application = nullptr;
    GtkWindow* error_window = nullptr; // weak
    std::string held_output;           // the job's output, shown after the reference
    bool holding = false;

    Micros click = 0;
    Micros pending = 0; // the pending-error callback runs: the output reaches the main loop
    Micros ref_start = 0;
    Micros ref_end = 0;
    Micros tool_start = 0;
    Micros tool_end = 0;
    std::string stdout_check = "not checked";

    int criticals = 0;
    int warnings = 0;
    std::string first_message;
};

Timeline line;

// Runs BODY once, DELAY_MS from now, on the main loop.
void after(unsigned delay_ms, std::function<void()> body) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(body)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs BODY on the main loop once READY holds, checking every 50 ms.
void when(std::function<bool()> ready, std::function<void()> body) {
    if (ready()) {
        after(0, std::move(body));
        return;
    }
    after(50, [ready = std::move(ready), body = std::move(body)]() mutable {
        when(std::move(ready), std::move(body));
    });
}

gboolean probe(gpointer) {
    const Micros fired = now();
    // Still the time this firing was due: GLib moves it on only after the callback.
    const Micros due = g_source_get_ready_time(g_main_current_source());
    std::lock_guard guard{line.lock};
    line.samples.push_back({due, fired - due});
    return G_SOURCE_CONTINUE;
}

void afterJob();

// The real window; the benchmark only holds back the job's error window and stamps times.
class BenchWin : public kalvento::MainWin {
  public:
    using MainWin::MainWin;

    gboolean showPendingError() override {
        line.pending = now();
        line.holding = true;
        const gboolean result = MainWin::showPendingError();
        line.holding = false;
        return result;
    }

    void showError(GtkWindow* parent, const std::string& title,
                   const std::string& message) override {
        if (line.holding) {
            line.held_output = message;
            return;
        }
        MainWin::showError(parent, title, message);
    }

    gboolean onJobFinished() override {
        const gboolean result = MainWin::onJobFinished();
        afterJob();
        return result;
    }
};

class BenchApp : public kalvento::app {
  public:
    // As the application's own activate, with the benchmark's window.
    void onActivate() override {
        auto* window = new BenchWin(application());
        g_weak_ref_set(&win, window->window());
        gtk_window_present(window->window());
        after(kSettleMs, startJob);
    }

    static void startJob() {
        kalvento::MainWin* win = line.application->currentWindow();
        gtk_editable_set_text(GTK_EDITABLE(win->entryKey), "0123456789abcdef0123456789abcdef");
        gtk_editable_set_text(GTK_EDITABLE(win->entryIv), "fedcba9876543210");
        win->setFilename(line.file);
        std::fprintf(stderr, "main_loop_bench: job\n");
        line.click = now();
        g_signal_emit_by_name(win->btStart, "clicked");
    }
};

// What the job's one standard-output line holds after the tool's first bytes, for a tool
// that printed PRINTED bytes: the runner's note of what it did not keep, and a line feed.
std::string expectedStdoutEnd(unsigned long long printed) {
    if (printed <= kalvento::kKeptOutputBytes)
        return "\n";
    return "\n[" + std::to_string(printed - kalvento::kKeptOutputBytes) +
           " more bytes of output were left out]\n";
}

// Checks that the job's one standard-output line is what the runner keeps of the PRINTED
// bytes, byte for byte, then the end above.
std::string checkStdout(const std::string& path, unsigned long long printed) {
    const unsigned long long kept =
        std::min<unsigned long long>(printed, kalvento::kKeptOutputBytes);
    const std::string end = expectedStdoutEnd(printed);
    const unsigned long long expected = kept + end.size();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    unsigned long long offset = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < got; ++i, ++offset) {
            // Bytes past the end are only counted, for the size check below.
            if (offset >= expected)
                continue;
            const char want = offset < kept ? benchOutputByte(offset) : end[offset - kept];
            if (buffer[i] != want)
                return "MISMATCH at byte " + std::to_string(offset);
        }
    }
    if (offset != expected)
        return "MISMATCH: " + std::to_string(offset) + " bytes, expected " +
               std::to_string(expected);
    return "ok";
}

// ---- Report

struct Figures {
    size_t firings = 0;
    double longest_ms = 0;
    double p99_ms = 0;
};

Figures figures(Micros from, Micros to) {
    std::vector<Micros> late;
    for (const Sample& s : line.samples)
        if (s.due >= from && s.due < to)
            late.push_back(s.late);
    Figures result;
    result.firings = late.size();
    if (late.empty())
        return result;
    std::sort(late.begin(), late.end());
    result.longest_ms = ms(late.back());
    const size_t rank = (late.size() * 99 + 99) / 100; // nearest rank, 1-based
    result.p99_ms = ms(late[std::min(rank, late.size()) - 1]);
    return result;
}

std::string ratio(double a, double b) {
    if (b <= 0)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", a / b);
    return text;
}

std::string size(size_t bytes) {
    char text[32];
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        std::snprintf(text, sizeof text, "%zu MiB", bytes >> 20);
    else
        std::snprintf(text, sizeof text, "%zu KiB", bytes >> 10);
    return text;
}

// Called with line.lock held, from the main thread at the end or from the watchdog.
// BLOCKED_SINCE: when the error window that still blocks the loop was asked for, or 0.
void printReport(Micros blocked_since) {
    FILE* out = line.report;
    const Figures job = figures(line.click, line.pending);
    const Figures while_tool = figures(line.tool_start, line.tool_end);
    const Figures reference = figures(line.ref_start, line.ref_end);

    std::fprintf(out,
                 "main-loop benchmark: fake kalvento prints %ld MiB in 1 MiB chunks %ld ms "
                 "apart; probe every %u ms\n",
                 line.mib, line.pause_ms, kProbeMs);
    if (line.tool_end > 0)
        std::fprintf(out,
                     "  the tool ran %.2f s (from %.1f ms after the click); its output reached "
                     "the main loop %.2f s after the click\n",
                     ms(line.tool_end - line.tool_start) / 1000, ms(line.tool_start - line.click),
                     ms(line.pending - line.click) / 1000);
    else
        std::fprintf(out, "  the tool left no log: it did not run to its end\n");

    std::fprintf(out, "\n  %-36s %8s %12s %12s\n", "probe lateness", "firings", "longest", "p99");
    const auto row = [&](const char* name, const Figures& f) {
        std::fprintf(out, "  %-36s %8zu %9.2f ms %9.2f ms\n", name, f.firings, f.longest_ms,
                     f.p99_ms);
    };
    row("job: click .. output handed back", job);
    if (line.tool_end > 0)
        row("  of it, while the tool ran", while_tool);
    row("reference: no job, same duration", reference);
    std::fprintf(out, "  %-36s %8s %12s %12s\n", "ratio job / reference", "",
                 ratio(job.longest_ms, reference.longest_ms).c_str(),
                 ratio(job.p99_ms, reference.p99_ms).c_str());
    std::fprintf(out,
                 "\n  target, no stall over %.0f ms while the tool runs: %s (longest %.2f ms)\n",
                 kTargetMs, job.longest_ms <= kTargetMs ? "met" : "NOT met", job.longest_ms);
    const unsigned long long printed = static_cast<unsigned long long>(line.mib) << 20;
    const unsigned long long kept =
        std::min<unsigned long long>(printed, kalvento::kKeptOutputBytes);
    std::fprintf(
        out, "  stdout: the job's line, %llu of the tool's %llu bytes%s and a line feed: %s\n",
        kept, printed, kept < printed ? ", the note of the rest" : "", line.stdout_check.c_str());

    std::fprintf(out,
                 "\n  error window (showError, then its first frame), text in lines of %d "
                 "bytes:\n",
                 KALVENTO_BENCH_LINE);
    std::fprintf(out, "  %-28s %12s %12s %14s %12s\n", "text", "showError", "first frame",
                 "longest stall", "closing");
    const Shown* largest_done = nullptr;
    const Shown* second_done = nullptr;
    for (const Shown& s : line.shown) {
        const std::string name = size(s.bytes) + (s.job_output ? " (the job's output)" : "");
        if (s.start == 0)
            continue;
        if (s.painted == 0 && s.gone == 0) {
            const Micros since = blocked_since ? now() - blocked_since : 0;
            std::fprintf(out, "  %-28s STILL BLOCKING the main loop after %.1f s, %s: stopped\n",
                         name.c_str(), ms(since) / 1000,
                         s.returned ? "its first frame not painted yet" : "inside showError");
            break;
        }
        // From one period early: a firing due just before the call is delayed by it too.
        const Figures stall =
            figures(s.start - Micros{kProbeMs} * 1000, s.closed ? s.closed : now());
        const Figures closing = figures(s.closed, s.closed + Micros{kShortSettleMs} * 1000);
        char painted[32] = "none";
        if (s.painted)
            std::snprintf(painted, sizeof painted, "%.1f ms", ms(s.painted - s.start));
        // A blocked loop fires the probe late once: the longest stall covers the call too.
        std::fprintf(out, "  %-28s %9.1f ms %12s %11.1f ms %9.1f ms\n", name.c_str(),
                     ms(s.returned - s.start), painted, stall.longest_ms,
                     std::max(ms(s.gone - s.closed), closing.longest_ms));
        if (!s.job_output) {
            second_done = largest_done;
            largest_done = &s;
        }
    }
    if (largest_done && !line.shown.empty() && line.shown.back().job_output &&
        line.shown.back().gone == 0) {
        const Shown& big = line.shown.back();
        const auto call_s = [](const Shown* s) { return ms(s->returned - s->start) / 1000; };
        const double factor = static_cast<double>(big.bytes) / largest_done->bytes;
        const double estimate = call_s(largest_done) * factor * factor;
        if (second_done)
            std::fprintf(out, "  from %s to %s the showError call took %.1fx as long\n",
                         size(second_done->bytes).c_str(), size(largest_done->bytes).c_str(),
                         call_s(largest_done) / call_s(second_done));
        std::fprintf(out,
                     "  growing with the square of the size from %s, the %s call would take "
                     "about %.0f s (%.1f h)\n",
                     size(largest_done->bytes).c_str(), size(big.bytes).c_str(), estimate,
                     estimate / 3600);
    }
    if (line.criticals || line.warnings)
        std::fprintf(out,
                     "  toolkit messages while the error windows were shown: %d critical, %d "
                     "warning; first: %s\n",
                     line.criticals, line.warnings, line.first_message.c_str());
    std::fflush(out);
}

// ---- Error windows

// Ends the go when an error window blocks the loop past the limit; the main thread can
// then report nothing, since it is the one that is stuck.
class Watchdog {
  public:
    explicit Watchdog(Micros since) : since_(since), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard guard{mutex_};
            done_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

  private:
    void watch() {
        std::unique_lock guard{mutex_};
        if (woken_.wait_for(guard, std::chrono::seconds(line.limit_s), [&] { return done_; }))
            return;
        std::lock_guard report{line.lock};
        printReport(since_);
        std::filesystem::remove_all(line.folder);
        std::_Exit(0);
    }

    Micros since_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread thread_;
};

// The one for the error window being shown, if any.
std::unique_ptr<Watchdog> watchdog;

void showNext(size_t index);

void logHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    std::unique_lock guard{line.lock};
    if (level & G_LOG_LEVEL_CRITICAL)
        ++line.criticals;
    else if (level & G_LOG_LEVEL_WARNING)
        ++line.warnings;
    else {
        guard.unlock();
        g_log_default_handler(domain, level, message, nullptr);
        return;
    }
    if (line.first_message.empty())
        line.first_message = std::string{domain ? domain : ""} + ": " + message;
    const bool print = line.criticals + line.warnings <= 3;
    guard.unlock();
    if (print)
        g_log_default_handler(domain, level, message, nullptr);
}

void startErrorWindows() {
    std::fprintf(stderr, "main_loop_bench: error windows\n");
    // A huge label breaks the renderer's limits; count that instead of aborting on it.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    g_log_set_default_handler(logHandler, nullptr);
    {
        std::lock_guard guard{line.lock};
        for (size_t kib : line.series_kib)
            line.shown.push_back(Shown{kib << 10, false});
        line.shown.push_back(Shown{line.held_output.size(), true});
    }
    showNext(0);
}

void showNext(size_t index) {
    if (index == line.shown.size()) {
        line.application->onExitAction();
        return;
    }
    kalvento::MainWin* win = line.application->currentWindow();
    Shown& shown = line.shown[index];
    std::string text;
    if (shown.job_output) {
        text = std::move(line.held_output);
    } else {
        text.resize(shown.bytes);
        benchOutputFill(text.data(), text.size(), 0);
    }
    std::fprintf(stderr, "main_loop_bench: error window, %s\n", size(shown.bytes).c_str());

    watchdog = std::make_unique<Watchdog>(now());
    const std::vector<GtkWindow*> before = harness::toplevels();
    const Micros start = now();
    {
        std::lock_guard guard{line.lock};
        shown.start = start;
    }
    win->MainWin::showError(win->window(), "Error", text);
    {
        std::lock_guard guard{line.lock};
        shown.returned = now();
    }
    for (GtkWindow* candidate : harness::toplevels()) {
        if (std::find(before.begin(), before.end(), candidate) == before.end()) {
            line.error_window = candidate;
            g_object_add_weak_pointer(G_OBJECT(candidate),
                                      reinterpret_cast<gpointer*>(&line.error_window));
        }
    }
    if (GtkWindow* window = line.error_window) {
        // The first frame painted after showing it is the one that draws the label.
        g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint",
                         G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                             Shown& s = line.shown[GPOINTER_TO_SIZE(data) - 1];
                             std::lock_guard guard{line.lock};
                             if (s.painted == 0)
                                 s.painted = now();
                             g_signal_handlers_disconnect_by_data(clock, data);
                         }),
                         GSIZE_TO_POINTER(index + 1)); // never null: null matches others
    }
    when([&shown] { return line.error_window == nullptr || shown.painted != 0; },
         [index] {
             after(kShortSettleMs, [index] {
                 watchdog.reset();
                 Shown& s = line.shown[index];
                 {
                     std::lock_guard guard{line.lock};
                     s.closed = now();
                 }
                 if (line.error_window)
                     gtk_window_destroy(line.error_window);
                 {
                     std::lock_guard guard{line.lock};
                     s.gone = now();
                 }
                 after(kShortSettleMs, [index] { showNext(index + 1); });
             });
         });
}

// ---- After the job: reference, then the error windows

void afterJob() {
    std::fprintf(stderr, "main_loop_bench: job finished\n");
    // The worker posted its last callback; its standard-output line is written by now.
    kalvento::workers::joinAll();
    std::fflush(stdout);
    line.stdout_check =
        checkStdout(line.stdout_path, static_cast<unsigned long long>(line.mib) << 20);
    {
        std::ifstream log(line.tool_log);
        log >> line.tool_start >> line.tool_end;
    }
    after(kSettleMs, [] {
        std::fprintf(stderr, "main_loop_bench: reference\n");
        line.ref_start = now();
        const Micros job = line.pending - line.click;
        after(static_cast<unsigned>((job + 999) / 1000), [] {
            line.ref_end = now();
            after(kShortSettleMs, startErrorWindows);
        });
    });
}

std::vector<size_t> parseList(const char* text) {
    std::vector<size_t> result;
    std::stringstream in{text};
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            result.push_back(std::stoul(item));
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        line.mib = std::strtol(argv[1], nullptr, 10);
    if (argc > 2)
        line.pause_ms = std::strtol(argv[2], nullptr, 10);
    if (argc > 3)
        line.limit_s = std::strtol(argv[3], nullptr, 10);
    if (argc > 4)
        line.series_kib = parseList(argv[4]);

    harness::TempDir folder;
    line.folder = folder.path();
    namespace fs = std::filesystem;
    fs::create_directory(line.folder + "/bin");
    fs::create_symlink(KALVENTO_BENCH_FAKE_TOOL, line.folder + "/bin/kalvento");
    line.file = line.folder + "/plain.txt";
    std::ofstream(line.file) << "plain text\n";
    line.tool_log = line.folder + "/tool.log";
    line.stdout_path = line.folder + "/stdout";

    // Set before any thread exists; the tool inherits them.
    harness::PathGuard path;
    path.prepend(line.folder + "/bin");
    setenv("KALVENTO_BENCH_MIB", std::to_string(line.mib).c_str(), 1);
    setenv("KALVENTO_BENCH_PAUSE_MS", std::to_string(line.pause_ms).c_str(), 1);
    setenv("KALVENTO_BENCH_TOOL_LOG", line.tool_log.c_str(), 1);

    // The job writes its whole output to standard output: into a file, not the terminal.
    std::fflush(stdout);
    line.report = fdopen(dup(STDOUT_FILENO), "w");
    const int capture = open(line.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capture, STDOUT_FILENO);
    close(capture);

    line.samples.reserve(1 << 20);
    {
        BenchApp application;
        line.application = &application;
        g_timeout_add(kProbeMs, probe, nullptr);
        char* run_argv[] = {argv[0], nullptr};
        (void)g_application_run(G_APPLICATION(application.application()), 1, run_argv);
        line.application = nullptr;
    }
    kalvento::workers::joinAll();

    {
        std::lock_guard guard{line.lock};
        printReport(0);
    }
    (void)chdir("/");
    return 0;
}
