#include "printable_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kalvento::tool::printableName;

TEST(ToolPrintableName, ControlCharactersBecomeEscapes) {
    struct Row {
        std::string name, shown;
    };
    const Row rows[] = {
        {"/home/u/notes.txt", "/home/u/notes.txt"},
        {"two\nlines", "two\\nlines"},
        {"\r\t\x7f", "\\r\\t\\x7f"},
        {"\x1b[2Jred", "\\x1b[2Jred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        // C1 controls in UTF-8 (U+009B starts a sequence too); other letters stay as they
        // are, and so does a 0xc2 that ends the name.
        {"a\xc2\x9b"
         "1m\xc2\x85",
         "a\\xc2\\x9b1m\\xc2\\x85"},
        {"\xc3\xa9t\xc3\xa9 \xc2\xa0\xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xc2\xa0\xe2\x82\xac"},
        {"end\xc2", "end\xc2"},
        // A backslash is the name's own byte.
        {"a\\nb", "a\\nb"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(printableName(row.name), row.shown) << row.shown;
    }
}

} // namespace
