#include "printable_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kalvento::tool::printableName;

TEST(ToolPrintableName, WhatCouldHideOrMisleadBecomesEscapes) {
    struct Row {
        std::string name, shown;
    };
    const Row rows[] = {
        {"/home/u/notes.txt", "/home/u/notes.txt"},
        {"two\nlines", "two\\nlines"},
        {"\r\t\x7f", "\\r\\t\\x7f"},
        {"\x1b[2Jred", "\\x1b[2Jred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        // A backslash is doubled, so the name with a backslash and an n differs from the
        // one with a line feed, and a name cannot fake an escape.
        {"a\\nb", "a\\\\nb"},
        {"\\x1b", "\\\\x1b"},
        // C1 controls in UTF-8 (U+009B starts a sequence too).
        {"a\xc2\x9b"
         "1m\xc2\x85",
         "a\\xc2\\x9b1m\\xc2\\x85"},
        // U+2028, U+2029: line breaks in a window.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        // U+202E (right-to-left override) and U+2066 (an isolate) would show "gpj.exe" as
        // "exe.jpg"; U+202A and U+2069 are the ends of their ranges.
        {"\xe2\x80\xaegpj.exe", "\\xe2\\x80\\xaegpj.exe"},
        {"\xe2\x81\xa6x\xe2\x80\xaa\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x80\\xaa\\xe2\\x81\\xa9"},
        // Their neighbours are ordinary: U+2027, U+202F, U+2065 (unassigned), U+206A.
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // U+200F (a right-to-left mark) shows the digits after it reversed. The range it
        // ends starts with U+200B, a zero-width space; U+061C is the Arabic letter mark.
        {"pay\xe2\x80\x8f 1 5 0 0 EUR.txt", "pay\\xe2\\x80\\x8f 1 5 0 0 EUR.txt"},
        {"\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\x8e\xd8\x9c",
         "\\xe2\\x80\\x8b\\xe2\\x80\\x8d\\xe2\\x80\\x8e\\xd8\\x9c"},
        // Two names that differ by an invisible character print apart: the soft hyphen
        // U+00AD, the word joiner and invisible operators U+2060 to U+2064, the byte order
        // mark U+FEFF.
        {"a\xc2\xad"
         "b\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf",
         "a\\xc2\\xadb\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xef\\xbb\\xbf"},
        // Their neighbours print: U+00AC, U+00AE, U+061B, U+061D, U+200A, U+2010, U+205F,
        // U+FEFE, U+FF00.
        {"\xc2\xac\xc2\xae\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xef\xbb\xbe\xef\xbc"
         "\x80",
         "\xc2\xac\xc2\xae\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xef\xbb\xbe\xef\xbc"
         "\x80"},
        // Hebrew and Arabic words are printable text, written right to left.
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7.txt",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7.txt"},
        // Well-formed printable UTF-8 stays as it is: caf\u00e9, no-break space, euro sign,
        // two CJK characters, and an emoji beyond the first plane.
        {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
         "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91"},
        // Not well-formed: each byte escaped on its own, and what follows is read afresh.
        {"end\xc2", "end\\xc2"},
        {"latin1 caf\xe9", "latin1 caf\\xe9"},
        {"stray \x80\xbf", "stray \\x80\\xbf"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"too high \xf4\x90\x80\x80 \xf5", "too high \\xf4\\x90\\x80\\x80 \\xf5"},
        {"cut \xe6\x97 \xe6\x97\xa5", "cut \\xe6\\x97 \xe6\x97\xa5"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(printableName(row.name), row.shown) << row.shown;
    }
}

} // namespace
