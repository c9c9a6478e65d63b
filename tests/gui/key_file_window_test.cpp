// Saving and loading key files from the window, through the file dialogs.
#include "dialog_driver.hpp"
#include "gui_harness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace harness;
using kalvento::MainWin;

// This program is linked with --wrap=lstat64 (lstat, with 64-bit file offsets), so each lstat
// of its own code comes here first.
// Armed with a path, the next lstat that finds nothing there makes the file appear right
// after looking, as another program may between the window's check and its write.
extern "C" int __real_lstat64(const char* path, struct stat* st);

namespace {

std::string appearingPath, appearingContent;

void appearAfterCheck(const std::string& path, const std::string& content) {
    appearingPath = path;
    appearingContent = content;
}

} // namespace

extern "C" int __wrap_lstat64(const char* path, struct stat* st) {
    const int result = __real_lstat64(path, st);
    if (result != 0 && !appearingPath.empty() && appearingPath == path) {
        writeFile(appearingPath, appearingContent);
        appearingPath.clear();
    }
    return result;
}

namespace {

class KeyFileWindowTest : public AppTest {
  protected:
    static void save(MainWin* win) { g_signal_emit_by_name(win->btSaveKey, "clicked"); }
    static void load(MainWin* win) { g_signal_emit_by_name(win->btLoadKey, "clicked"); }
    void menu(const char* action) {
        g_action_group_activate_action(G_ACTION_GROUP(app_->application()), action, nullptr);
    }
    TempDir dir_;
};

TEST_F(KeyFileWindowTest, SavedKeyAndIvLoadBackIntoANewWindow) {
    MainWin* first = activate();
    // Quotes, backslashes, slashes, a tab and letters beyond ASCII all come back as typed.
    const std::string key = "k\"ey\\with/slash\tand \xc3\xa8 \xe2\x82\xac";
    const std::string iv = "0123456789abcdef";
    setText(first->entryKey, key);
    setText(first->entryIv, iv);
    const std::string path = dir_ / "pair.key";
    StdoutCapture out;
    save(first);
    ASSERT_TRUE(dialog_driver::accept(path));
    EXPECT_EQ(readFile(path),
              "{\"iv\":\"0123456789abcdef\",\"key\":\"k\\\"ey\\\\with\\/slash\\tand "
              "\xc3\xa8 \xe2\x82\xac\"}");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); // the file holds a secret

    MainWin* second = activate();
    menu("loadKey"); // the menu acts on the newest window
    ASSERT_TRUE(dialog_driver::accept(path));
    EXPECT_EQ(text(second->entryKey), key);
    EXPECT_EQ(text(second->entryIv), iv);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(errorWindows().empty());
}

// Older GTK has our own dialog layer, whose text is ours; newer GTK's own dialog says what
// it says, after our start of the line.
void expectDismissedLine(const std::string& printed) {
#if GTK_CHECK_VERSION(4, 10, 0)
    const std::string start = "Error on choose file: ";
    EXPECT_TRUE(printed.starts_with(start) && printed.size() > start.size() + 1 &&
                printed.find('\n') == printed.size() - 1)
        << printed;
#else
    EXPECT_EQ(printed, "Error on choose file: Dismissed by user\n");
#endif
}

TEST_F(KeyFileWindowTest, DismissingEitherDialogWritesOneLineAndChangesNothing) {
    MainWin* win = activate();
    setText(win->entryKey, "unchanged key");
    setText(win->entryIv, "unchanged iv");
    for (bool saving : {true, false}) {
        for (bool by_close : {false, true}) {
            SCOPED_TRACE(std::string{saving ? "save" : "load"} +
                         (by_close ? " closed" : " cancelled"));
            StdoutCapture out;
            saving ? save(win) : load(win);
            ASSERT_TRUE(by_close ? dialog_driver::close() : dialog_driver::cancel());
            expectDismissedLine(out.text());
            EXPECT_EQ(text(win->entryKey), "unchanged key");
            EXPECT_EQ(text(win->entryIv), "unchanged iv");
            EXPECT_TRUE(errorWindows().empty());
        }
    }
    GDir* listing = g_dir_open(dir_.path().c_str(), 0, nullptr);
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(g_dir_read_name(listing), nullptr); // nothing was written
    g_dir_close(listing);
}

TEST_F(KeyFileWindowTest, AnExistingTargetIsRefusedAndLeftAlone) {
    MainWin* win = activate();
    setText(win->entryKey, "0123456789abcdef");
    setText(win->entryIv, "0123456789abcdef");
    const std::string file = writeFile(dir_ / "existing.key", "precious");
    const std::string folder = dir_ / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string dangling = dir_ / "dangling.key";
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), dangling.c_str()), 0);

    for (const std::string& target : {file, folder, dangling}) {
        SCOPED_TRACE(target);
        StdoutCapture out;
        save(win);
        ASSERT_TRUE(dialog_driver::accept(target));
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_EQ(shown, "The file exists. Unable to replace it for security reasons.");
        EXPECT_EQ(out.text(), "");
        closeAllErrorWindows();
    }
    EXPECT_EQ(readFile(file), "precious");
    struct stat st {};
    EXPECT_NE(stat((dir_ / "nowhere").c_str(), &st), 0); // the link still points nowhere
    EXPECT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Saving twice to one new path: the second is refused.
    const std::string fresh = dir_ / "fresh.key";
    save(win);
    ASSERT_TRUE(dialog_driver::accept(fresh));
    EXPECT_TRUE(errorWindows().empty());
    save(win);
    ASSERT_TRUE(dialog_driver::accept(fresh));
    EXPECT_EQ(errorWindows().size(), 1u);
}

// Each way a save can fail once the window has let it go ahead: the folder is left as it
// was, and the user is told in a window, not only on standard output.
TEST_F(KeyFileWindowTest, AFailedSaveLeavesNothingAndIsShown) {
    MainWin* win = activate();
    setText(win->entryKey, std::string(20000, 'k')); // a key file of some 20 KB
    setText(win->entryIv, "0123456789abcdef");
    const std::string unwritable = "/proc/kalvento-test.key"; // not even root creates here
    const std::string full = dir_ / "full.key";
    const std::string raced = dir_ / "raced.key";
    struct Case {
        const char* what;
        std::string target;
        std::string shownStart; // what the error window's text begins with
        bool printed;           // the window's text is also the one line on standard output
        rlim_t fileSizeLimit = 0;
        bool appearsAfterCheck = false;
    };
    const std::array<Case, 3> cases{{
        {"a folder that cannot be written", unwritable,
         "Error on choose file: " + unwritable + ": ", true}, // the reason is the system's
        {"a disk that fills up part-way", full,
         "Error on choose file: " + full + ": " + systemText(EFBIG), true, 4096},
        {"a target that appears after the check", raced,
         "The file exists. Unable to replace it for security reasons.", false, 0, true},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.appearsAfterCheck)
            appearAfterCheck(c.target, "someone else's");
        StdoutCapture out;
        save(win);
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit)
            limit.emplace(c.fileSizeLimit);
        ASSERT_TRUE(dialog_driver::accept(c.target));
        limit.reset();

        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_TRUE(shown.starts_with(c.shownStart)) << shown;
        EXPECT_EQ(out.text(), c.printed ? shown + "\n" : "");
        EXPECT_EQ(names(dir_.path()), c.appearsAfterCheck ? std::set<std::string>{"raced.key"}
                                                          : std::set<std::string>{});
        closeAllErrorWindows();
    }
    EXPECT_EQ(readFile(raced), "someone else's");
    struct stat st {};
    EXPECT_NE(lstat(unwritable.c_str(), &st), 0);
}

TEST_F(KeyFileWindowTest, MalformedFilesWriteOneLineAndLeaveTheEntries) {
    MainWin* win = activate();
    setText(win->entryKey, "kept key");
    setText(win->entryIv, "kept iv");
    struct Case {
        const char* name;
        std::string content;
        std::string says; // part of the line
    };
    const std::array<Case, 4> cases{{
        {"only-key.key", R"({"key":"0123456789abcdef"})", "\"iv\""},
        {"array.key", "[1,2]", "not an object"},
        {"blank.key", " \n\t", "JSON"},
        {"utf16.key", std::string{"\xff\xfe{\0}\0", 6}, "UTF-16"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(dir_ / c.name, c.content);
        StdoutCapture out;
        load(win);
        ASSERT_TRUE(dialog_driver::accept(path));
        const std::string line = out.text();
        EXPECT_EQ(line.rfind("Error on choose file: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(text(win->entryKey), "kept key");
        EXPECT_EQ(text(win->entryIv), "kept iv");
    }
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(KeyFileWindowTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    MainWin* win = activate();
    setText(win->entryKey, "kept key");
    setText(win->entryIv, "kept iv");
    const std::string fifo = dir_ / "fifo.key"; // nobody writes to it: reading would block
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir_.path(), std::string{"/dev/null"}}) {
        SCOPED_TRACE(path);
        StdoutCapture out;
        load(win);
        ASSERT_TRUE(dialog_driver::accept(path));
        EXPECT_EQ(out.text(), "Error on choose file: " + path + ": not a regular file\n");
        EXPECT_EQ(text(win->entryKey), "kept key");
        EXPECT_EQ(text(win->entryIv), "kept iv");
    }
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(KeyFileWindowTest, LoadingChangesOnlyTheEntries) {
    FakeTool tool;
    tool.setOutput("genkey", "GENERATEDKEY0000\n");
    tool.setOutput("geniv", "GENERATEDIV00000\n");
    tool.hold("job");
    const std::string key_file =
        writeFile(dir_ / "loaded.key", R"({"iv":"LOADEDIV00000000","key":"LOADEDKEY0000000"})");

    // With "Gen Key and Iv" selected, Start stays insensitive.
    MainWin* win = activate();
    gtk_combo_box_set_active_id(win->cmbMode, "Gen Key and Iv");
    load(win);
    ASSERT_TRUE(dialog_driver::accept(key_file));
    EXPECT_EQ(text(win->entryKey), "LOADEDKEY0000000");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->btStart)));
    EXPECT_EQ(win->mode.load(), 'G');

    // While a job runs, the job keeps the key and IV it started with.
    gtk_combo_box_set_active_id(win->cmbMode, "Crypt");
    setText(win->entryKey, "JOBKEY0000000000");
    setText(win->entryIv, "JOBIV00000000000");
    win->setFilename(writeFile(dir_ / "data.txt", "x"));
    g_signal_emit_by_name(win->btStart, "clicked");
    load(win);
    ASSERT_TRUE(dialog_driver::accept(key_file));
    EXPECT_TRUE(win->jobInFlight());
    EXPECT_EQ(text(win->entryKey), "LOADEDKEY0000000");
    tool.release("job");
    ASSERT_TRUE(iterateUntil([&] { return !win->jobInFlight(); }));
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 3u); // genkey, geniv, the job
    EXPECT_EQ(calls[2].args[3], "JOBKEY0000000000");
    EXPECT_EQ(calls[2].args[5], "JOBIV00000000000");
    EXPECT_EQ(win->filename, dir_ / "data.txt");
}

} // namespace
