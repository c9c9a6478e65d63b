#include "text_utils.hpp"

#include <gtest/gtest.h>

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

TEST(ClippedForLabel, KeepsShortTextsAndCutsLongOnesCleanly) {
    const std::string three_lines = "one\ntwo\nthree";
    EXPECT_EQ(clippedForLabel(three_lines, 3, 100), three_lines);
    EXPECT_EQ(clippedForLabel("", 1, 1), "");

    const auto note = [](size_t hidden) {
        return "\n[" + std::to_string(hidden) + " bytes not shown here; standard output has them]";
    };
    std::string lines;
    for (int i = 0; i < 60; ++i)
        lines += "line " + std::to_string(i) + "\n";
    const std::string first_eight = lines.substr(0, lines.find("line 8") - 1);
    const std::string closing =
        "\n[123 more bytes of output were left out]\nkalvento was stopped by signal 15 (SIGTERM)";
    const std::string long_line(100, 'x');
    const std::string killed = "\nkalvento was stopped by signal 9 (SIGKILL)";
    struct Case {
        std::string text;
        size_t lines, bytes;
        std::string shown;
    };
    const Case cases[] = {
        // One line too many: the last line stays, the one before it goes.
        {three_lines, 2, 100, "one" + note(4) + "\nthree"},
        // Too many bytes: cut at a line end when one is near.
        {"first line\nsecond line", 50, 15, "first line" + note(12)},
        // No line end near: cut between characters, never inside one ("é" is two bytes).
        {std::string(9, 'a') + "\xc3\xa9" + long_line, 50, 10, std::string(9, 'a') + note(102)},
        {long_line, 50, 10, std::string(10, 'x') + note(90)},
        // What the runner and the job put last stays in sight after long output.
        {lines + closing.substr(1), 10, 1000,
         first_eight + note(lines.size() - 1 - first_eight.size()) + closing},
        {std::string(300, 'x') + killed, 50, 200, std::string(157, 'x') + note(143) + killed},
        // A last line too long to keep is cut with the rest.
        {three_lines + "\n" + long_line, 3, 100, three_lines + note(101)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clippedForLabel(c.text, c.lines, c.bytes), c.shown) << c.text.substr(0, 40);
}

} // namespace
