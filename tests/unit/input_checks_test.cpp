/*
 * Tests firstInputError, which checks a key, an IV and a file path in that order and returns the
 * message of the first check that fails, or nothing when all pass, and pathExists, the path check
 * it relies on. Lengths are counted in raw bytes: a key needs at least 16 and an IV exactly 16.
 * Each test gets a fresh temporary folder holding one plain file whose path the length cases use.
 */
#include "input_checks.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using kalvento::firstInputError;
using kalvento::kIvWrongLength;
using kalvento::kKeyTooShort;
using kalvento::kNoSuchFile;
using kalvento::pathExists;
namespace fs = std::filesystem;

const std::string kKey16 = "0123456789abcdef";
const std::string kIv16 = "fedcba9876543210";
// Eight copies of a two-byte sequence: 16 bytes though only 8 characters, so a byte count passes
// where a character count would not.
const std::string kTwoByteX8 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";

class InputChecks : public ::testing::Test {
  protected:
    void SetUp() override { file_ = harness::writeFile(temp_ / "plain.txt", "data"); }

    harness::TempDir temp_;
    // Members start in declaration order, so dir_ must stay below temp_ to read a folder that
    // already exists.
    const fs::path dir_{temp_.path()};
    std::string file_;
};

TEST_F(InputChecks, CountsKeyAndIvInBytesAsTheyAre) {
    struct Case {
        std::string key;
        std::string iv;
        std::optional<std::string_view> error;
    };
    // Worked lengths: kTwoByteX8.substr(2) leaves 14 bytes, too short for a key; kTwoByteX8 + "x"
    // is 17 bytes, wrong for an IV; a tab and 15 more bytes make 16.
    const Case cases[] = {
        {"", kIv16, kKeyTooShort},
        {std::string(15, 'k'), kIv16, kKeyTooShort},
        {std::string(16, 'k'), kIv16, std::nullopt},
        {std::string(100, 'k'), kIv16, std::nullopt},
        {kKey16, std::string(15, 'i'), kIvWrongLength},
        {kKey16, std::string(17, 'i'), kIvWrongLength},
        {kKey16, "", kIvWrongLength},
        // Eight two-byte characters are sixteen bytes.
        {kTwoByteX8, kTwoByteX8, std::nullopt},
        {kTwoByteX8.substr(2), kIv16, kKeyTooShort},
        {kKey16, kTwoByteX8 + "x", kIvWrongLength},
        // Blanks at the ends count like any other byte.
        {" 0123456789abcd ", " 0123456789abcd ", std::nullopt},
        {" 0123456789abc ", kIv16, kKeyTooShort},
        {kKey16, "fedcba9876543210 ", kIvWrongLength},
        {kKey16, "\t" + kIv16.substr(1), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstInputError(c.key, c.iv, file_), c.error)
            << "key of " << c.key.size() << " bytes, IV of " << c.iv.size() << " bytes";
}

TEST_F(InputChecks, FirstFailingCheckWins) {
    const std::string gone = (dir_ / "gone.txt").string();
    // The order is key, then IV, then file: an empty path is never looked at while the IV is
    // wrong.
    EXPECT_EQ(firstInputError("short", "short", gone), kKeyTooShort);
    EXPECT_EQ(firstInputError("short", kIv16, gone), kKeyTooShort);
    EXPECT_EQ(firstInputError(kKey16, "short", gone), kIvWrongLength);
    EXPECT_EQ(firstInputError(kKey16, "short", ""), kIvWrongLength);
    EXPECT_EQ(firstInputError(kKey16, kIv16, gone), kNoSuchFile);
}

TEST_F(InputChecks, PathExistsWhenLstatSucceeds) {
    const std::string deleted = (dir_ / "deleted.txt").string();
    // The file is created and removed, so its name once existed but no longer does.
    std::ofstream(deleted) << "soon gone";
    fs::remove(deleted);
    const std::string dangling = (dir_ / "dangling").string();
    fs::create_symlink(dir_ / "no-such-target", dangling);

    // A dangling link counts as present, since lstat looks at the link and not its target; a name
    // below a regular file fails with ENOTDIR.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {file_, true},
        {deleted, false},
        {dangling, true},
        {dir_.string(), true},
        {"/dev/null", true},
        {file_ + "/below-a-file", false},
        {(dir_ / "no-such-folder" / "a.txt").string(), false},
    };
    for (const auto& [path, exists] : cases) {
        EXPECT_EQ(pathExists(path), exists) << "path \"" << path << "\"";
        // With a valid key and IV, the only error left is kNoSuchFile, given exactly when
        // pathExists is false.
        EXPECT_EQ(firstInputError(kKey16, kIv16, path),
                  exists ? std::nullopt : std::optional(kNoSuchFile))
            << "path \"" << path << "\"";
    }
}

} // namespace
