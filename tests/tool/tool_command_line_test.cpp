/*
 * Tests parseCommandLine through three tables of argument lists. The first covers the lines
 * accepted for each mode, with options in any order. The second covers malformed lines, which
 * throw UsageError with one usage line. The third covers values that are refused with a plain
 * Failure. Each row runs under SCOPED_TRACE, so a failing check names its row.
 */
#include "command_line.hpp"
#include "failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kalvento::tool::Failure;
using kalvento::tool::Mode;
using kalvento::tool::parseCommandLine;
using kalvento::tool::Request;
using kalvento::tool::UsageError;

// The lists hold no program name: each starts at the first option, and an empty list is a valid
// input.
Request parse(const std::vector<const char*>& args) {
    return parseCommandLine(args);
}

// Nineteen bytes, past the 16-byte minimum. It is distinctive enough that finding it in an error
// message can only mean the key was echoed.
const char* const kKey = "0123456789abcdefXYZ";
// Exactly 16 bytes, the only IV length that is accepted.
const char* const kIv = "IVIVIVIVIVIVIVIV";

TEST(ToolCommandLine, AcceptsTheFourLinesInAnyOrder) {
    struct Row {
        std::vector<const char*> args;
        Mode mode;
        std::string key, iv, filename;
    };
    // Rows for genkey and geniv expect key, IV and file name to stay empty strings.
    const Row rows[] = {
        {{"--mode", "genkey"}, Mode::GenKey, "", "", ""},
        {{"--mode", "geniv"}, Mode::GenIv, "", "", ""},
        {{"--mode", "crypt", "--key", kKey, "--iv", kIv, "--filename", "/d/a b.txt"},
         Mode::Crypt,
         kKey,
         kIv,
         "/d/a b.txt"},
        {{"--filename", "x.enc", "--iv", kIv, "--key", kKey, "--mode", "decrypt"},
         Mode::Decrypt,
         kKey,
         kIv,
         "x.enc"},
        // Blanks, quotes and dashes are the key's own bytes.
        {{"--mode", "crypt", "--key", "--\"two words\" 'x", "--iv", kIv, "--filename", "f"},
         Mode::Crypt,
         "--\"two words\" 'x",
         kIv,
         "f"},
    };
    for (const Row& row : rows) {
        // Rows carry no label, so the trace joins the file name and key to tell them apart.
        SCOPED_TRACE(row.filename + "|" + row.key);
        const Request request = parse(row.args);
        EXPECT_EQ(request.mode, row.mode);
        EXPECT_EQ(request.key, row.key);
        EXPECT_EQ(request.iv, row.iv);
        EXPECT_EQ(request.filename, row.filename);
    }
}

TEST(ToolCommandLine, MalformedLinesGiveOneUsageLineThatQuotesNoArgument) {
    struct Row {
        std::vector<const char*> args;
        std::string problem;
    };
    const Row rows[] = {
        {{}, "option --mode is missing"},
        {{"--mode"}, "option --mode needs a value"},
        {{"--mode", "shred"}, "unknown mode"},
        {{"--mode", "genkey", "--verbose", "1"}, "unknown option or stray argument"},
        {{"--mode", "genkey", "--mode", "geniv"}, "option --mode given twice"},
        {{"--mode", "genkey", "--key", kKey}, "--mode genkey takes no other option"},
        {{"--mode", "crypt", "--iv", kIv, "--filename", "f"}, "option --key is missing"},
        {{"--mode", "crypt", "--key", kKey, "--filename", "f"}, "option --iv is missing"},
        {{"--mode", "crypt", "--key", kKey, "--iv", kIv}, "option --filename is missing"},
        {{"--mode", "crypt", "--key", kKey, "--iv", kIv, "--filename"},
         "option --filename needs a value"},
        {{"--mode", "crypt", "--key", kKey, "--key", kKey, "--iv", kIv, "--filename", "f"},
         "option --key given twice"},
        // The key where an option should be: it must not come back in the message.
        {{"--mode", "crypt", kKey, "--iv", kIv, "--filename", "f"},
         "unknown option or stray argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.problem);
        try {
            parse(row.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            const std::string message = error.what();
            // An rfind at position 0 tests for a prefix: the row's problem, then "; usage:
            // kalvento --mode ".
            EXPECT_EQ(message.rfind(row.problem + "; usage: kalvento --mode ", 0), 0u) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos);
            // Neither secret may appear in the message, not even when the key sits where an option
            // was expected.
            EXPECT_EQ(message.find(kKey), std::string::npos);
            EXPECT_EQ(message.find(kIv), std::string::npos);
        }
    }
}

TEST(ToolCommandLine, RefusedValuesKeyAndIvCountedInBytes) {
    // "é" is two bytes: eight of them make a 16-byte IV, seven a 14-byte one.
    const std::string e8 = "éééééééé", e7 = "ééééééé";
    struct Row {
        std::string key, iv;
        // The message the Failure must carry, compared in full.
        const char* refusal; // null when accepted
        std::string filename = "f";
    };
    // Lengths count bytes, not characters: e7 + "x" is 14 + 1 = 15 bytes and is refused as a key,
    // while e8 is 16 bytes and is accepted as both key and IV.
    const Row rows[] = {
        {"0123456789abcdef", kIv, nullptr},
        {"0123456789abcde", kIv, "the key must be at least 16 bytes long"},
        {e8, e8, nullptr},
        {e7 + "x", kIv, "the key must be at least 16 bytes long"},
        {kKey, "IVIVIVIVIVIVIVI", "the IV must be exactly 16 bytes long"},
        {kKey, "IVIVIVIVIVIVIVIVI", "the IV must be exactly 16 bytes long"},
        {kKey, e7, "the IV must be exactly 16 bytes long"},
        {kKey, kIv, "the file name is empty", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + "|" + row.iv);
        // The c_str pointers stay valid only while row lives, so args is rebuilt inside the loop.
        const std::vector<const char*> args = {
            "--mode", "crypt",        "--key",      row.key.c_str(),
            "--iv",   row.iv.c_str(), "--filename", row.filename.c_str()};
        if (!row.refusal) {
            EXPECT_NO_THROW(parse(args));
            continue;
        }
        try {
            parse(args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError&) {
            ADD_FAILURE() << "a refused value is no usage error";
        } catch (const Failure& error) {
            EXPECT_STREQ(error.what(), row.refusal);
        }
    }
}

} // namespace
