// The mode list and the generation of a key and an IV through the tool.
#include "gui_harness.hpp"

#include <sys/stat.h>

#include <array>

using namespace harness;
using kalvento::MainWin;

namespace {

// Fixture for the two ways that generation starts: the application's "genKey" action, and the
// window's mode list.
class GenerationTest : public AppTest {
  protected:
    // Activates the action with no parameter; MenuFillsTheNewestWindowAndChangesNothingElse shows
    // that it fills the newest window.
    void fromMenu() {
        g_action_group_activate_action(G_ACTION_GROUP(app_->application()), "genKey", nullptr);
    }
    // Selects "Gen Key and Iv" anew: "changed" only fires when the row changes.
    static void fromModeList(MainWin* win) {
        gtk_combo_box_set_active_id(win->cmbMode, "Crypt");
        gtk_combo_box_set_active_id(win->cmbMode, "Gen Key and Iv");
    }
};

// Each case runs genkey and geniv first from the mode list and then from the menu. Both entries
// must match, since geniv's extra line feed is trimmed too. For example, "KEY\r\n" gives "KEY"
// through the mode list and "KEY\r" through the menu. Only the ends are trimmed: "K\nEY" keeps its
// inner line feed, and a leading tab stops the trim before the line feed after it.
TEST_F(GenerationTest, EachHandlerTrimsItsOwnSetAtBothEnds) {
    struct Case {
        std::string output;
        std::string mode_list; // line feeds and carriage returns trimmed
        std::string menu;      // line feeds only
    };
    const std::array<Case, 10> cases{{
        {"KEY\n", "KEY", "KEY"},
        {"\n\nKEY\n\n", "KEY", "KEY"},
        {"KEY\r\n", "KEY", "KEY\r"},
        {"\r\nKEY", "KEY", "\r\nKEY"},
        {"K\nEY", "K\nEY", "K\nEY"},
        {" KEY ", " KEY ", " KEY "},
        {"", "", ""},
        {"\n\n", "", ""},
        {"\t\nKEY\r", "\t\nKEY", "\t\nKEY\r"},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
    }};
    FakeTool tool;
    MainWin* win = activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.output));
        tool.setOutput("genkey", c.output);
        tool.setOutput("geniv", c.output + "\n");

        fromModeList(win);
        EXPECT_EQ(text(win->entryKey), c.mode_list);
        EXPECT_EQ(text(win->entryIv), c.mode_list);

        // Writing "before" first shows that the menu overwrites the entries, even with empty
        // output.
        setText(win->entryKey, "before");
        setText(win->entryIv, "before");
        fromMenu();
        EXPECT_EQ(text(win->entryKey), c.menu);
        EXPECT_EQ(text(win->entryIv), c.menu);
    }
    // No output in the table, empty or with an odd byte, opens an error window.
    EXPECT_TRUE(errorWindows().empty());
}

// A nonzero exit status from generation is no failure: the output is trimmed and goes into the key
// entry like any key.
TEST_F(GenerationTest, FailingToolPutsItsMessageInTheEntries) {
    FakeTool tool;
    tool.setOutput("genkey", "genkey failed: no entropy\n");
    tool.setStatus("genkey", 3);
    tool.setOutput("geniv", "0123456789abcdef\n");
    MainWin* win = activate();
    fromModeList(win);
    EXPECT_EQ(text(win->entryKey), "genkey failed: no entropy");
    EXPECT_EQ(text(win->entryIv), "0123456789abcdef");
    EXPECT_TRUE(errorWindows().empty());
}

// After the first genkey run the script loses its execute bit, so geniv cannot start. Both entries
// keep their old text, so neither is written until both runs have ended. One error window names
// the tool.
TEST_F(GenerationTest, KeyRunsFirstAndBothRunsEndBeforeEitherEntryChanges) {
    FakeTool tool;
    tool.setOutput("genkey", "NEWKEY\n");
    tool.vanishAfter("genkey");
    for (bool from_menu : {false, true}) {
        SCOPED_TRACE(from_menu ? "menu" : "mode list");
        MainWin* win = activate();
        setText(win->entryKey, "old key");
        setText(win->entryIv, "old iv");
        if (from_menu)
            fromMenu();
        else
            gtk_combo_box_set_active_id(win->cmbMode, "Gen Key and Iv");
        EXPECT_EQ(text(win->entryKey), "old key");
        EXPECT_EQ(text(win->entryIv), "old iv");
        std::string shown;
        ASSERT_TRUE(oneErrorWindow(&shown));
        EXPECT_NE(shown.find("kalvento"), std::string::npos);
        closeAllErrorWindows();
        // The execute bit comes back so the next round's genkey can run. Each round logs only
        // genkey, hence two calls.
        chmod((tool.dir() + "/kalvento").c_str(), 0755);
    }
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--mode", "genkey"}));
}

// Only the first row runs the tool, twice (genkey, then geniv). Crypt and Decrypt run nothing and
// leave the generated entries alone. Start is insensitive only in generation mode.
TEST_F(GenerationTest, ModeListSetsTheLetterAndStart) {
    FakeTool tool;
    tool.setOutput("genkey", "GENERATEDKEY\n");
    tool.setOutput("geniv", "GENERATEDIV\n");
    MainWin* win = activate();
    struct Step {
        const char* row;
        char mode;
        bool start_sensitive;
        size_t runs_after;
    };
    const std::array<Step, 3> steps{{
        {"Gen Key and Iv", 'G', false, 2},
        {"Crypt", 'C', true, 2},
        {"Decrypt", 'D', true, 2},
    }};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.row);
        gtk_combo_box_set_active_id(win->cmbMode, s.row);
        EXPECT_EQ(win->mode.load(), s.mode);
        EXPECT_EQ(sensitive(win->btStart), s.start_sensitive);
        EXPECT_EQ(text(win->entryKey), "GENERATEDKEY");
        EXPECT_EQ(text(win->entryIv), "GENERATEDIV");
        EXPECT_EQ(tool.calls().size(), s.runs_after);
    }
}

// The menu fills the entries but never touches the mode or Start: 'C' and sensitive before, 'G'
// and insensitive after the row was picked.
TEST_F(GenerationTest, MenuFillsTheNewestWindowAndChangesNothingElse) {
    FakeTool tool;
    tool.setOutput("genkey", "MENUKEY\n");
    tool.setOutput("geniv", "MENUIV\n");
    MainWin* first = activate();

    fromMenu();
    EXPECT_EQ(text(first->entryKey), "MENUKEY");
    EXPECT_EQ(text(first->entryIv), "MENUIV");
    EXPECT_EQ(first->mode.load(), 'C');
    EXPECT_TRUE(sensitive(first->btStart));

    // Choosing the row also runs generation here, with the MENUKEY output still set.
    gtk_combo_box_set_active_id(first->cmbMode, "Gen Key and Iv");
    tool.setOutput("genkey", "AGAIN\n");
    fromMenu();
    EXPECT_EQ(text(first->entryKey), "AGAIN");
    EXPECT_FALSE(sensitive(first->btStart));
    EXPECT_EQ(first->mode.load(), 'G');

    // With two windows the menu fills the newer one; each mode list fills its own window.
    MainWin* second = activate();
    tool.setOutput("genkey", "FOR THE SECOND\n");
    fromMenu();
    EXPECT_EQ(text(second->entryKey), "FOR THE SECOND");
    EXPECT_EQ(text(first->entryKey), "AGAIN");
    tool.setOutput("genkey", "FIRST OWN\n");
    fromModeList(first);
    EXPECT_EQ(text(first->entryKey), "FIRST OWN");
    EXPECT_EQ(text(second->entryKey), "FOR THE SECOND");
}

// Call 0 is the job, which runs in the file's folder. The working directory stays there
// afterwards, so the menu's genkey and geniv (calls 1 and 2) log that folder too.
TEST_F(GenerationTest, RunsInTheFolderOfTheLastJob) {
    FakeTool tool;
    TempDir folder;
    MainWin* win = activate();
    setText(win->entryKey, "0123456789abcdef");
    setText(win->entryIv, "0123456789abcdef");
    win->setFilename(writeFile(folder / "f.txt", "x"));
    g_signal_emit_by_name(win->btStart, "clicked");
    // The menu only runs once the job has ended.
    ASSERT_TRUE(iterateUntil([&] { return !win->jobInFlight(); }));
    fromMenu();
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].cwd, folder.path());
    EXPECT_EQ(calls[2].cwd, folder.path());
}

} // namespace
