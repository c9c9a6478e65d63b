#include "text_utils.hpp"

#include <gtest/gtest.h>

namespace {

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

} // namespace
