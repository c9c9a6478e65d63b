// The whole road with the bundled kalvento: generate a key and an IV, encrypt a file,
// decrypt it back, all from the window.
#include "dialog_driver.hpp"
#include "gui_harness.hpp"

#include <unistd.h>

using namespace harness;
using kalvento::MainWin;

namespace {

class EndToEndTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        path_.prepend(KALVENTO_TOOL_DIR);
    }
    static void runOn(MainWin* win, const std::string& path) {
        g_signal_emit_by_name(win->btFileName, "clicked");
        ASSERT_TRUE(dialog_driver::accept(path));
        g_signal_emit_by_name(win->btStart, "clicked");
        ASSERT_TRUE(iterateUntil([&] { return !win->jobInFlight(); }, 120000));
        drain();
    }
    PathGuard path_;
};

TEST_F(EndToEndTest, EncryptsAndDecryptsBackByteForByte) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>((i * 7919) % 256);
    const std::string plain = writeFile(dir / "report.bin", content);

    MainWin* win = activate();
    gtk_combo_box_set_active_id(win->cmbMode, "Gen Key and Iv");
    EXPECT_EQ(text(win->entryKey).size(), 32u);
    EXPECT_EQ(text(win->entryIv).size(), 16u);

    StdoutCapture out;
    gtk_combo_box_set_active_id(win->cmbMode, "Crypt");
    runOn(win, plain);
    ASSERT_TRUE(errorWindows().empty()) << errorMessage(errorWindows()[0]);
    const std::string sealed = readFile(plain + ".enc");
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(content.substr(0, 64)), std::string::npos);

    // The tool never replaces a file: the original goes before decrypting next to it.
    ASSERT_EQ(unlink(plain.c_str()), 0);
    gtk_combo_box_set_active_id(win->cmbMode, "Decrypt");
    runOn(win, plain + ".enc");
    ASSERT_TRUE(errorWindows().empty()) << errorMessage(errorWindows()[0]);
    EXPECT_EQ(readFile(plain), content);
    EXPECT_EQ(out.text(), "");

    // A wrong key: the tool's complaint is the error window, and nothing is written.
    ASSERT_EQ(unlink(plain.c_str()), 0);
    setText(win->entryKey, "not the key that was used");
    runOn(win, plain + ".enc");
    std::string shown;
    ASSERT_TRUE(oneErrorWindow(&shown));
    EXPECT_NE(shown.find("wrong key or IV"), std::string::npos);
    EXPECT_EQ(access(plain.c_str(), F_OK), -1);
}

} // namespace
