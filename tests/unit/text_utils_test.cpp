#include "text_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kalvento::clippedForLabel;
using kalvento::directoryPart;
using kalvento::trimEnds;
using kalvento::validUtf8;

struct TrimCase {
    std::string_view text;
    std::string_view set;
    std::string_view trimmed;
};

constexpr std::string_view kLineEnds = "\n\r";
constexpr std::string_view kLineFeed = "\n";

TEST(TrimEnds, RemovesOnlyBytesOfTheSetAtTheEnds) {
    const TrimCase cases[] = {
        {"KEY\n", kLineEnds, "KEY"},
        {"KEY\n", kLineFeed, "KEY"},
        {"\n\nKEY\n\n", kLineEnds, "KEY"},
        {"\n\nKEY\n\n", kLineFeed, "KEY"},
        {"KEY\r\n", kLineEnds, "KEY"},
        {"KEY\r\n", kLineFeed, "KEY\r"},
        {"\r\nKEY", kLineEnds, "KEY"},
        {"\r\nKEY", kLineFeed, "\r\nKEY"},
        {"\n\rKEY\r\n", kLineFeed, "\rKEY\r"},
        {"K\nEY", kLineEnds, "K\nEY"},
        {"\nK\r\nEY\n", kLineEnds, "K\r\nEY"},
        {" KEY ", kLineEnds, " KEY "},
        {"\t\nKEY\n\t", kLineEnds, "\t\nKEY\n\t"},
        {"", kLineEnds, ""},
        {"\n\n", kLineEnds, ""},
        {"\n\r\n", kLineFeed, "\r"},
        {"KEY", "", "KEY"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimEnds(c.text, c.set), c.trimmed)
            << "text \"" << c.text << "\" set size " << c.set.size();
}

TEST(TrimEnds, KeepsBytesOutsideTheSetWhole) {
    const std::string text("\n\xC3\xA9\0\xFF\n", 6);
    EXPECT_EQ(trimEnds(text, kLineEnds), std::string("\xC3\xA9\0\xFF", 4));
}

TEST(DirectoryPart, FollowsTheFolderRule) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "."},
        {"/", "/"},
        {"///", "/"},
        {"/a.txt", "/"},
        {"/a.txt/", "/"},
        {"/home/u/a.txt", "/home/u"},
        {"/home/u//a.txt", "/home/u"},
        {"/home/u/sub/", "/home/u"},
        {"a.txt", "."},
        {"dir/", "."},
        {"dir/a.txt", "dir"},
        // Slashes before the last one that leave nothing are still the root.
        {"//x//", "/"},
        {"//a.txt", "/"},
    };
    for (const auto& [path, folder] : cases)
        EXPECT_EQ(directoryPart(path), folder) << "path \"" << path << "\"";
}

TEST(ValidUtf8, ReplacesEachInvalidByteAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain KEY\n", "plain KEY\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF!", "a\xEF\xBF\xBD!"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A NUL inside would cut the text short in a C string; it is replaced like the rest.
        {std::string("a\0!", 3), "a\xEF\xBF\xBD!"},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(validUtf8(text), valid) << "text of " << text.size() << " bytes";
}

std::string hiddenNote(size_t hidden) {
    return "[" + std::to_string(hidden) + " bytes not shown here; standard output has them]";
}

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(ClippedForLabel, TextsWithinBothBoundsComeBackWhole) {
    const std::string cases[] = {
        "",
        "one\ntwo\nthree",
        "one\rtwo\r\nthree",
        // A label breaks no line at these: vertical tab, form feed, NEL.
        "a\vb\fc\xc2\x85"
        "d\ve",
        repeated("x", 10),
        repeated("\xc3\xa9", 10),
    };
    for (const std::string& text : cases)
        EXPECT_EQ(clippedForLabel(text, 3, 10), text) << text;
}

TEST(ClippedForLabel, EveryLineEndALabelHonoursIsCounted) {
    struct Case {
        std::string end;
        size_t hidden; // "two", "three" and two line ends
    };
    const Case cases[] = {
        {"\n", 10}, {"\r", 10}, {"\r\n", 12}, {"\xe2\x80\xa8", 14}, {"\xe2\x80\xa9", 14},
    };
    for (const Case& c : cases) {
        const std::string text = "one" + c.end + "two" + c.end + "three" + c.end + "four";
        EXPECT_EQ(clippedForLabel(text, 3, 10), "one\n" + hiddenNote(c.hidden) + "\nfour")
            << "line end of " << c.end.size() << " bytes";
    }
}

TEST(ClippedForLabel, CutsLongTextsCleanlyAndKeepsTheClosingLines) {
    std::string lines;
    for (int i = 0; i < 60; ++i)
        lines += "line " + std::to_string(i) + "\n";
    const std::string closing =
        "[123 more bytes of output were left out]\nkalvento was stopped by signal 15 (SIGTERM)";
    const std::string killed = "\nkalvento was stopped by signal 9 (SIGKILL)";
    std::string progress;
    for (int i = 0; i < 3000; ++i)
        progress += "working " + std::to_string(i) + "\r";
    progress += "error: disk full\n";
    std::string progress_head;
    for (int i = 0; i < 20; ++i)
        progress_head += "working " + std::to_string(i) + "\n";
    const auto bytesBefore = [](const std::string& text, std::string_view at) {
        return text.find(at);
    };

    struct Case {
        std::string text;
        size_t lines, chars;
        std::string shown;
    };
    const Case cases[] = {
        // One unbroken line: cut between characters, never inside one.
        {repeated("x", 16000), 24, 10, repeated("x", 10) + "\n" + hiddenNote(15990)},
        {repeated("\xc3\xa9", 100), 24, 10, repeated("\xc3\xa9", 10) + "\n" + hiddenNote(180)},
        {repeated("\xe6\x97\xa5", 20), 24, 7, repeated("\xe6\x97\xa5", 7) + "\n" + hiddenNote(39)},
        // A byte that begins no character counts as one.
        {"\xff\xff\xff\xff\xff"
         "ab",
         24, 3, "\xff\xff\xff\n" + hiddenNote(4)},
        // A long line among short ones: only its end goes.
        {"one\n" + repeated("x", 50) + "\nthree", 24, 10,
         "one\n" + repeated("x", 10) + "\n" + hiddenNote(40) + "\nthree"},
        // A cut line and the lines dropped after it share one note.
        {repeated("x", 20) + "\na\nb\nc\nlast", 4, 10,
         repeated("x", 10) + "\n" + hiddenNote(10 + 4) + "\nc\nlast"},
        // What the runner and the job put last stays in sight after long output, and so
        // does a final line feed.
        {lines + closing, 10, 100,
         lines.substr(0, bytesBefore(lines, "line 7")) +
             hiddenNote(lines.size() - bytesBefore(lines, "line 7")) + "\n" + closing},
        {lines, 6, 100,
         "line 0\nline 1\n" +
             hiddenNote(bytesBefore(lines, "line 58") - bytesBefore(lines, "line 2")) +
             "\nline 58\nline 59\n"},
        {repeated("x", 300) + killed, 50, 200,
         repeated("x", 200) + "\n" + hiddenNote(100) + killed},
        // A progress line redrawn with carriage returns, then the error.
        {progress, 24, 100,
         progress_head +
             hiddenNote(bytesBefore(progress, "working 2999") -
                        bytesBefore(progress, "working 20")) +
             "\nworking 2999\nerror: disk full\n"},
        // A last line too long to keep is cut with the rest.
        {"one\ntwo\n" + repeated("x", 100), 4, 50,
         "one\ntwo\n" + repeated("x", 50) + "\n" + hiddenNote(50)},
    };
    for (const Case& c : cases) {
        const std::string shown = clippedForLabel(c.text, c.lines, c.chars);
        EXPECT_EQ(shown, c.shown) << c.text.substr(0, 40);
        EXPECT_LE(static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')) + 1, c.lines)
            << c.text.substr(0, 40);
    }
}

} // namespace
