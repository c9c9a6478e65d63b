#include "key_file.hpp"

#include "files.hpp"
#include "unique_fd.hpp"
#include "unprivileged.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// This program is linked with --wrap for the calls below, so the key-file code's own calls
// come here first. While a CallScript lives, each is written down, and it may make a call
// fail or act right after one, where the system cannot be made to do so for real.
extern "C" {
int __real_fsync(int fd);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_fstat64(int fd, struct stat* st);
int __real_open64(const char* path, int flags, ...);
}

namespace {

struct Call {
    std::string name;
    ino_t inode = 0;  // the file synced or named
    std::string path; // the name given or removed
};

// The next COUNT calls NAME whose first path holds PART fail with ERROR, unmade.
struct Fault {
    std::string name, part;
    int error = 0;
    int count = 1;
};

struct Script {
    bool on = false;
    std::vector<Call> calls;
    std::vector<Fault> faults;
    std::function<void()> afterFstat;
} wrapped;

int failed(const char* name, const char* path) {
    if (!wrapped.on)
        return 0;
    for (Fault& f : wrapped.faults)
        if (f.count > 0 && f.name == name &&
            std::string_view{path}.find(f.part) != std::string::npos) {
            --f.count;
            return f.error;
        }
    return 0;
}

void note(const char* name, const char* named, const char* path) {
    if (!wrapped.on)
        return;
    struct stat st {};
    ::stat(named, &st);
    wrapped.calls.push_back({name, st.st_ino, path});
}

// A naming call: written down with the file it names, then failed or made.
template <typename Real, typename... Args>
int traced(const char* name, const char* from, const char* to, Real real, Args... args) {
    note(name, from, to);
    if (const int error = failed(name, from))
        return errno = error, -1;
    return real(args...);
}

} // namespace

extern "C" int __wrap_fsync(int fd) {
    if (wrapped.on) {
        struct stat st {};
        __real_fstat64(fd, &st);
        wrapped.calls.push_back({"fsync", st.st_ino, {}});
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to,
                             int flags) {
    return traced("linkat", from, to, __real_linkat, from_dir, from, to_dir, to, flags);
}

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned flags) {
    return traced("renameat2", from, to, __real_renameat2, from_dir, from, to_dir, to, flags);
}

extern "C" int __wrap_link(const char* from, const char* to) {
    return traced("link", from, to, __real_link, from, to);
}

extern "C" int __wrap_unlink(const char* path) {
    return traced("unlink", path, path, __real_unlink, path);
}

extern "C" int __wrap_open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (const int error = failed("open", path))
        return errno = error, -1;
    return __real_open64(path, flags, mode);
}

extern "C" int __wrap_fstat64(int fd, struct stat* st) {
    const int result = __real_fstat64(fd, st);
    if (wrapped.on && wrapped.afterFstat)
        std::exchange(wrapped.afterFstat, nullptr)();
    return result;
}

namespace {

// Writes down the wrapped calls while it lives.
class CallScript {
  public:
    CallScript() {
        wrapped = {};
        wrapped.on = true;
    }
    ~CallScript() { wrapped = {}; }
    CallScript(const CallScript&) = delete;
    CallScript& operator=(const CallScript&) = delete;

    void fail(const std::string& name, const std::string& part, int error, int count = 1) {
        wrapped.faults.push_back({name, part, error, count});
    }
    void afterNextFstat(std::function<void()> act) { wrapped.afterFstat = std::move(act); }

    // The calls so far, as "fsync file 1", "linkat file 1", "unlink hidden" ...: files are
    // numbered as they first turn up, FOLDER and TARGET are named.
    std::vector<std::string> calls(const std::string& folder, const std::string& target) const {
        struct stat dir {};
        ::stat(folder.c_str(), &dir);
        std::map<ino_t, int> numbers;
        std::vector<std::string> shown;
        const auto name = [&](const std::string& path) {
            if (path == target)
                return std::string{"target"};
            return path.find("/.kalvento-key-") != std::string::npos ? std::string{"hidden"} : path;
        };
        for (const Call& c : wrapped.calls) {
            std::string line = c.name;
            if (c.name == "unlink") {
                line += " " + name(c.path);
            } else if (c.name == "fsync" && c.inode == dir.st_ino) {
                line += " folder";
            } else {
                const auto [at, added] = numbers.emplace(c.inode, int(numbers.size()) + 1);
                line += " file " + std::to_string(at->second);
                if (!c.path.empty())
                    line += " as " + name(c.path);
            }
            shown.push_back(line);
        }
        return shown;
    }
};

using harness::names;
using harness::readFile;
using harness::systemText;
using harness::writeFile;

using namespace std::string_literals;
using kalvento::KeyAndIv;
using kalvento::KeyFileError;
namespace fs = std::filesystem;

const std::string kKeyFiles = KALVENTO_FIXTURES "/keyfiles/";

// What reading a key file must give: both texts, or one failure.
struct Outcome {
    bool loads = false;
    std::string key, iv;
    std::string message; // the whole failure message, when it is ours
    std::string prefix;  // else our start of it, which the parser's reason follows
};

Outcome loads(std::string key, std::string iv) {
    Outcome o;
    o.loads = true;
    o.key = std::move(key);
    o.iv = std::move(iv);
    return o;
}
Outcome fails(std::string message) {
    Outcome o;
    o.message = std::move(message);
    return o;
}
// The parser's reasons are its own and change between its releases; where it stopped is ours.
Outcome badJsonAt(int line, int column) {
    Outcome o;
    o.prefix = "not valid JSON: parse error at line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": ";
    return o;
}
Outcome beyondLimits() {
    Outcome o;
    o.prefix = "JSON beyond this reader's limits: ";
    return o;
}
// What this reader refuses before the parser or after it, in the parser's form.
Outcome refusedAt(int line, int column, const std::string& reason) {
    return fails(badJsonAt(line, column).prefix + "syntax error while parsing value - " + reason);
}

void expectOutcome(const std::function<KeyAndIv()>& read, const Outcome& want) {
    try {
        const KeyAndIv got = read();
        EXPECT_TRUE(want.loads) << "loaded, key \"" << got.key << "\", iv \"" << got.iv << '"';
        EXPECT_EQ(got.key, want.key);
        EXPECT_EQ(got.iv, want.iv);
    } catch (const KeyFileError& e) {
        const std::string what = e.what();
        if (want.loads) {
            ADD_FAILURE() << "failed: " << what;
        } else if (!want.message.empty()) {
            EXPECT_EQ(what, want.message);
        } else {
            EXPECT_TRUE(what.starts_with(want.prefix)) << what;
            EXPECT_GT(what.size(), want.prefix.size()) << "no reason follows: " << what;
        }
    }
}

std::string utf8NotValidAt(std::size_t offset, unsigned byte) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "the file is not valid UTF-8: ill-formed sequence at byte offset %zu (0x%02X)",
                  offset, byte);
    return buf;
}

std::string bomMessage(const char* which) {
    return "the file begins with a "s + which + " byte-order mark; a key file must be UTF-8";
}

// A fresh directory per test, removed with everything in it.
class KeyFileDir : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return temp_ / name; }

    harness::TempDir temp_;
    const std::string& dir_ = temp_.path();
};

int openDescriptors() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// ---------------------------------------------------------------------------------------
// Writer

TEST(KeyFileText, WritesTheExactBytes) {
    const std::string longKey(100000, 'k');
    struct Row {
        std::string key, iv, file;
    };
    const std::vector<Row> rows = {
        {"", "", R"({"iv":"","key":""})"}, // 18 bytes, no line feed at the end
        {"k", "i", R"({"iv":"i","key":"k"})"},
        {"a\"b", "\\", R"({"iv":"\\","key":"a\"b"})"},
        {"/", "a/b/", R"({"iv":"a\/b\/","key":"\/"})"},
        {"\b\t\n\f\r", "", R"({"iv":"","key":"\b\t\n\f\r"})"},
        {"\x1B", "\x7F", R"({"iv":"\u007F","key":"\u001B"})"},
        {"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
         "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F"s,
         "",
         R"({"iv":"","key":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000B\f\r)"
         R"(\u000E\u000F\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001A)"
         R"(\u001B\u001C\u001D\u001E\u001F"})"},
        {" !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~", "",
         R"({"iv":"","key":" !#$%&'()*+,-.09:;<=>?@AZ[]^_`az{|}~"})"},
        {"cl\xC3\xA9 \xF0\x9F\x94\x91", "",
         "{\"iv\":\"\",\"key\":\"cl\xC3\xA9 \xF0\x9F\x94\x91\"}"},
        {"\x80\xFF", "", "{\"iv\":\"\",\"key\":\"\x80\xFF\"}"},
        {longKey + "/", "", R"({"iv":"","key":")" + longKey + R"(\/"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.substr(0, 60));
        const std::string text = kalvento::keyFileText(row.key, row.iv);
        EXPECT_EQ(text, row.file);
    }
}

// ---------------------------------------------------------------------------------------
// Round trip

KeyAndIv roundTrip(const std::string& key, const std::string& iv) {
    return kalvento::parseKeyFile(kalvento::keyFileText(key, iv));
}

TEST(KeyFileRoundTrip, GivesBackWhatWasWritten) {
    std::string controls, printable;
    for (int c = 1; c < 0x20; ++c)
        controls += static_cast<char>(c);
    controls += '\x7F';
    for (int c = 0x20; c < 0x7F; ++c)
        printable += static_cast<char>(c);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"0123456789abcdef", "fedcba9876543210"},
        {controls, printable},
        {"\"\\/", "a/\"b\\"},
        {"cl\xC3\xA9 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
         "\xF0\x9F\x94\x91\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {std::string(200000, '\x1F'), std::string(200000, '/')},
    };
    for (const auto& [key, iv] : rows) {
        SCOPED_TRACE(key.substr(0, 40));
        const KeyAndIv back = roundTrip(key, iv);
        EXPECT_EQ(back.key, key);
        EXPECT_EQ(back.iv, iv);
    }
}

// Bytes from 0x80 are written unchanged, so a text that is not UTF-8 makes a file the reader
// refuses. The window only ever holds UTF-8, so that refusal is what such a file deserves.
TEST(KeyFileRoundTrip, RandomTextsComeBackOrAreRefusedAsNotUtf8) {
    std::mt19937 rng(20240611);
    auto randomCodePoint = [&] {
        static const std::pair<char32_t, char32_t> ranges[] = {
            {0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
        const auto& [lo, hi] = ranges[rng() % std::size(ranges)];
        return static_cast<gunichar>(lo + rng() % (hi - lo + 1));
    };
    auto randomText = [&] {
        std::string s;
        const unsigned length = rng() % 24;
        if (rng() % 2 == 0) {
            for (unsigned i = 0; i < length; ++i) {
                char buf[6];
                s.append(buf, g_unichar_to_utf8(randomCodePoint(), buf));
            }
        } else {
            for (unsigned i = 0; i < length; ++i)
                s += static_cast<char>(1 + rng() % 255);
        }
        return s;
    };

    int kept = 0, refused = 0;
    for (int round = 0; round < 5000; ++round) {
        const std::string key = randomText(), iv = randomText();
        SCOPED_TRACE("round " + std::to_string(round));
        const bool utf8 = g_utf8_validate_len(key.data(), key.size(), nullptr) &&
                          g_utf8_validate_len(iv.data(), iv.size(), nullptr);
        if (utf8) {
            const KeyAndIv back = roundTrip(key, iv);
            ASSERT_EQ(back.key, key);
            ASSERT_EQ(back.iv, iv);
            ++kept;
        } else {
            try {
                roundTrip(key, iv);
                FAIL() << "a file holding invalid UTF-8 was read";
            } catch (const KeyFileError& e) {
                ASSERT_TRUE(std::string(e.what()).starts_with("the file is not valid UTF-8"))
                    << e.what();
            }
            ++refused;
        }
    }
    // Both halves of the sweep must have been exercised.
    EXPECT_GT(kept, 1000);
    EXPECT_GT(refused, 1000);
}

// ---------------------------------------------------------------------------------------
// Reader: files a user may pick

TEST(LoadKeyFile, ReadsOrRefusesEachFixture) {
    const std::vector<std::pair<std::string, Outcome>> rows = {
        {"saved.json", loads("cl\xC3\xA9 \xF0\x9F\x94\x91 0123456789", "a/b\"c\\d\te\x1B"
                                                                       "f\x7F")},
        {"both-empty.json", loads("", "")},
        {"key-first.json", loads("K", "I")},
        {"whitespace.json", loads("K", "I")},
        {"extra-members.json", loads("K", "I")},
        {"escaped-names.json", loads("K", "I")},
        {"escaped-values.json", loads("\xC3\xA9\xF0\x9F\x94\x91\0x"s, "\\/\"\b\f\n\r\t")},
        {"duplicate-last-wins.json", loads("K", "I")},
        {"duplicate-last-not-string.json", fails(R"(member "key" is not a string but a number)")},
        {"case-differs.json", fails(R"(member "key" not found)")},
        {"key-without-iv.json", fails(R"(member "iv" not found)")},
        {"neither-member.json", fails(R"(member "key" not found)")},
        {"key-number-no-iv.json", fails(R"(member "key" is not a string but a number)")},
        {"iv-array.json", fails(R"(member "iv" is not a string but an array)")},
        {"array.json", fails("the JSON value is not an object but an array")},
        {"string.json", fails("the JSON value is not an object but a string")},
        {"number.json", fails("the JSON value is not an object but a number")},
        {"empty.json", badJsonAt(1, 1)},
        {"blanks.json", badJsonAt(4, 1)},
        {"utf8-bom.json",
         refusedAt(1, 1, "unexpected UTF-8 byte-order mark; expected '[', '{', or a literal")},
        {"utf16le-bom.json", fails(bomMessage("UTF-16 (little-endian)"))},
        {"utf16be-bom.json", fails(bomMessage("UTF-16 (big-endian)"))},
        {"utf32le-bom.json", fails(bomMessage("UTF-32 (little-endian)"))},
        {"utf32be-bom.json", fails(bomMessage("UTF-32 (big-endian)"))},
        {"invalid-utf8-in-string.json", fails(utf8NotValidAt(18, 0xC3))},
        {"invalid-utf8-outside-string.json", fails(utf8NotValidAt(10, 0x80))},
        {"lone-surrogate.json", badJsonAt(1, 24)},
        {"trailing-comma.json", badJsonAt(1, 21)},
    };
    for (const auto& [file, want] : rows) {
        SCOPED_TRACE(file);
        expectOutcome([&] { return kalvento::loadKeyFile(kKeyFiles + file); }, want);
    }
}

// Nothing beyond RFC 8259: each of these is a common extension or mistake.
TEST(ParseKeyFile, AcceptsNothingBeyondStrictJson) {
    const std::string ok = R"("iv":"I","key":"K")";
    const std::vector<std::pair<std::string, Outcome>> rows = {
        {"{" + ok + "} {}", badJsonAt(1, 22)},
        {"{" + ok + "}\0"s, refusedAt(1, 21, "unexpected NUL byte; expected end of input")},
        {"{" + ok + "}\n \0{}"s, refusedAt(2, 2, "unexpected NUL byte; expected end of input")},
        {"{" + ok + ",\0}"s, badJsonAt(1, 21)},
        {"{" + ok + ",\"s\":\"\0\"}"s, badJsonAt(1, 26)},
        {"{" + ok + R"(,"a":[1,]})", badJsonAt(1, 28)},
        {"{" + ok + "/* c */}", badJsonAt(1, 20)},
        {"// c\n{" + ok + "}", badJsonAt(1, 1)},
        {R"({'iv':'I','key':'K'})", badJsonAt(1, 2)},
        {R"({iv:"I",key:"K"})", badJsonAt(1, 2)},
        {"{" + ok + R"(,"t":TRUE})", badJsonAt(1, 25)},
        {"{" + ok + R"(,"n":Null})", badJsonAt(1, 25)},
        {"{" + ok + R"(,"n":01})", badJsonAt(1, 26)},
        {"{" + ok + R"(,"n":+1})", badJsonAt(1, 25)},
        {"{" + ok + R"(,"n":.5})", badJsonAt(1, 25)},
        {"{" + ok + R"(,"n":1.})", badJsonAt(1, 27)},
        {"{" + ok + R"(,"n":0x1})", badJsonAt(1, 26)},
        {"{" + ok + R"(,"n":NaN})", badJsonAt(1, 25)},
        {"{" + ok + R"(,"n":Infinity})", badJsonAt(1, 25)},
        {"{" + ok + ",\"s\":\"a\tb\"}", badJsonAt(1, 27)},
        {"{" + ok + R"(,"s":"\x41"})", badJsonAt(1, 27)},
        {"{" + ok + R"(,"s":"\'"})", badJsonAt(1, 27)},
        {"{" + ok + R"(,"s":"\u12"})", badJsonAt(1, 30)},
        {"{" + ok + "\v}", badJsonAt(1, 20)},
        {" \xEF\xBB\xBF{" + ok + "}", badJsonAt(1, 2)},
        {R"({"iv":"I","key":"\udc00"})", badJsonAt(1, 23)},
        // The parser's one limit: a number too large for a double, wherever it is.
        {"{" + ok + R"(,"n":1e400})", beyondLimits()},
        {"{" + ok + R"(,"n":-1e-400,"m":1e308,"i":-123456789012345678901234567890})",
         loads("K", "I")},
    };
    for (const auto& [content, want] : rows) {
        SCOPED_TRACE(content);
        expectOutcome([&] { return kalvento::parseKeyFile(content); }, want);
    }
}

// Well-formed means RFC 3629: overlong forms, surrogates and code points past U+10FFFF fail.
TEST(ParseKeyFile, ChecksUtf8ByteByByte) {
    const std::string head = R"({"iv":"","key":")"; // the value starts at byte 16
    struct Row {
        std::string bytes;
        std::size_t badOffset; // 0: well-formed
    };
    const std::vector<Row> rows = {
        {"\x7F", 0},
        {"\xC2\x80", 0},
        {"\xDF\xBF", 0},
        {"\xE0\xA0\x80", 0},
        {"\xED\x9F\xBF", 0},
        {"\xEE\x80\x80", 0},
        {"\xEF\xBF\xBF", 0},
        {"\xF0\x90\x80\x80", 0},
        {"\xF4\x8F\xBF\xBF", 0},
        {"\x80", 16},
        {"\xBF", 16},
        {"\xC0\x80", 16},
        {"\xC1\xBF", 16},
        {"\xC2", 16},
        {"\xC2\x41", 16},
        {"\xE0\x80\x80", 16},
        {"\xE0\x9F\xBF", 16},
        {"\xED\xA0\x80", 16},
        {"\xED\xBF\xBF", 16},
        {"\xE2\x82", 16},
        {"\xF0\x80\x80\x80", 16},
        {"\xF0\x8F\xBF\xBF", 16},
        {"\xF4\x90\x80\x80", 16},
        {"\xF5\x80\x80\x80", 16},
        {"\xF8\x88\x80\x80\x80", 16},
        {"\xFE", 16},
        {"\xFF", 16},
        {"\xC3\xA9\xE2\x82\xAC\xFF", 21},
    };
    for (const Row& row : rows) {
        const std::string content = head + row.bytes + "\"}";
        SCOPED_TRACE(content);
        expectOutcome([&] { return kalvento::parseKeyFile(content); },
                      row.badOffset
                          ? fails(utf8NotValidAt(
                                row.badOffset, static_cast<unsigned char>(content[row.badOffset])))
                          : loads(row.bytes, ""));
    }
    // A sequence cut short by the end of the content, though the bytes after it in memory
    // would complete it.
    const std::string buffer = "{}\xF0\x9F\x94\x91";
    expectOutcome([&] { return kalvento::parseKeyFile(std::string_view(buffer).substr(0, 5)); },
                  fails(utf8NotValidAt(2, 0xF0)));
}

TEST(ParseKeyFile, SurvivesDeepNestingInOtherMembers) {
    constexpr int depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i)
        objects += R"({"key":)";
    objects += R"("deep")" + std::string(depth, '}');

    const std::vector<std::pair<std::string, Outcome>> rows = {
        {R"({"x":)" + arrays + R"(,"key":"K","iv":"I"})", loads("K", "I")},
        // A "key" or "iv" inside another member is not the file's own.
        {R"({"key":"K","o":)" + objects + R"(,"iv":"I"})", loads("K", "I")},
        {R"({"key":)" + arrays + R"(,"iv":"I"})",
         fails(R"(member "key" is not a string but an array)")},
        {R"({"x":)" + std::string(depth, '['), badJsonAt(1, depth + 6)},
        {arrays, fails("the JSON value is not an object but an array")},
    };
    for (const auto& [content, want] : rows) {
        SCOPED_TRACE(content.substr(0, 20));
        expectOutcome([&] { return kalvento::parseKeyFile(content); }, want);
    }
}

// ---------------------------------------------------------------------------------------
// Reading from disk

using LoadKeyFileDisk = KeyFileDir;

TEST_F(LoadKeyFileDisk, ReportsPathAndSystemTextAndClosesTheFile) {
    writeFile(path("file"), R"({"iv":"I","key":"K"})");
    struct Row {
        std::string path, reason;
    };
    std::vector<Row> rows = {
        {path("absent.json"), systemText(ENOENT)},
        {path("file/x"), systemText(ENOTDIR)}, // under a regular file
    };
    // Unreadable even for root: it opens, but reading address 0 fails.
    if (access("/proc/self/mem", R_OK) == 0)
        rows.push_back({"/proc/self/mem", systemText(EIO)});

    const int before = openDescriptors();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        expectOutcome([&] { return kalvento::loadKeyFile(row.path); },
                      fails(row.path + ": " + row.reason));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// A FIFO without a writer would block the window for ever, and /dev/zero would be read
// up to the size bound: neither is read at all.
TEST_F(LoadKeyFileDisk, RefusesWhatIsNotARegularFileBeforeReading) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int before = openDescriptors();
    for (const std::string& target : {path("fifo"), dir_, "/dev/null"s, "/dev/zero"s}) {
        SCOPED_TRACE(target);
        expectOutcome([&] { return kalvento::loadKeyFile(target); },
                      fails(target + ": not a regular file"));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Root reads a file whatever its permission bits, so the read runs as a user without them.
TEST_F(LoadKeyFileDisk, ReportsAFileWithoutReadPermission) {
    writeFile(path("locked.json"), R"({"iv":"I","key":"K"})");
    ASSERT_EQ(chmod(path("locked.json").c_str(), 0), 0);
    const harness::ChildOutcome outcome = harness::runUnprivileged(dir_, [&] {
        try {
            kalvento::loadKeyFile(path("locked.json"));
            return "loaded"s;
        } catch (const KeyFileError& e) {
            return std::string{e.what()};
        }
    });
    EXPECT_TRUE(outcome.exitedWith(0)) << outcome.output;
    EXPECT_EQ(outcome.output, path("locked.json") + ": " + systemText(EACCES));
}

TEST_F(LoadKeyFileDisk, RefusesFilesOverSixteenMebibytes) {
    constexpr std::size_t bound = 16 * 1024 * 1024;
    std::string content = R"({"iv":"I","key":"K"})";
    content.resize(bound, ' ');
    writeFile(path("at-bound.json"), content);
    writeFile(path("over-bound.json"), content + " ");

    const int before = openDescriptors();
    expectOutcome([&] { return kalvento::loadKeyFile(path("at-bound.json")); }, loads("K", "I"));
    expectOutcome([&] { return kalvento::loadKeyFile(path("over-bound.json")); },
                  fails(path("over-bound.json") + ": file too large (over 16 MiB)"));
    EXPECT_EQ(openDescriptors(), before);
}

// A terminal, a watchdog or any device may act when it is opened: what is not a regular
// file is refused without ever being opened. The watch sees every open of the terminal.
TEST_F(LoadKeyFileDisk, RefusesADeviceWithoutOpeningIt) {
    kalvento::UniqueFd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_TRUE(master);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(master.get(), name, sizeof name), 0);
    const std::string terminal = name;
    kalvento::UniqueFd watch{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    ASSERT_GE(inotify_add_watch(watch.get(), terminal.c_str(), IN_OPEN), 0);
    const auto opens = [&] {
        alignas(inotify_event) char events[4096];
        int count = 0;
        for (ssize_t n; (n = read(watch.get(), events, sizeof events)) > 0;)
            for (char* at = events; at < events + n;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                ++count;
        return count;
    };

    expectOutcome([&] { return kalvento::loadKeyFile(terminal); },
                  fails(terminal + ": not a regular file"));
    EXPECT_EQ(opens(), 0);
    kalvento::UniqueFd{open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    EXPECT_EQ(opens(), 1);
}

// What is read is the file whose type was checked, not one put in its place meanwhile:
// through /proc that same file, and where /proc is missing, none.
TEST_F(LoadKeyFileDisk, ReadsTheFileItLookedAtOrNone) {
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "through /proc" : "without /proc");
        const std::string target = writeFile(path("key.json"), R"({"iv":"I","key":"K"})");
        const std::string other = writeFile(path("other.json"), R"({"iv":"i","key":"k"})");
        CallScript script;
        if (!proc)
            script.fail("open", "/proc/", ENOENT);
        script.afterNextFstat([&] { ASSERT_EQ(rename(other.c_str(), target.c_str()), 0); });
        expectOutcome([&] { return kalvento::loadKeyFile(target); },
                      proc ? loads("K", "I")
                           : fails(target + ": replaced while it was being opened"));
    }
}

// ---------------------------------------------------------------------------------------
// Creating a key file

using kalvento::Staging;

// Each test runs both ways of keeping the text out of sight until it is whole.
const std::pair<const char*, Staging> kStagings[] = {{"unnamed", Staging::unnamed},
                                                     {"hidden", Staging::hidden}};

using WriteNewKeyFile = KeyFileDir;

TEST_F(WriteNewKeyFile, CreatesAPrivateFileWithTheExactBytes) {
    const std::string bytes = kalvento::keyFileText("K/\xC3\xA9", "I\n");
    for (const auto& [how, staging] : kStagings) {
        SCOPED_TRACE(how);
        const std::string target = path(how + ".json"s);
        const mode_t oldMask = umask(0); // even a permissive umask must not open it up
        kalvento::writeNewKeyFile(target, bytes, staging);
        umask(oldMask);

        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u); // no second name left behind
        EXPECT_EQ(readFile(target), bytes);
    }
    EXPECT_EQ(names(dir_), (std::set<std::string>{"hidden.json", "unnamed.json"}));
}

// The writer has no existence check of its own: each of these is a name taken after the
// window's check, and giving the file its name is what refuses it.
TEST_F(WriteNewKeyFile, NeverReplacesOrFollowsWhatIsThere) {
    writeFile(path("file"), "keep");
    chmod(path("file").c_str(), 0644);
    fs::create_directory(path("dir"));
    fs::create_symlink(path("missing"), path("dangling"));
    fs::create_symlink(path("file"), path("link"));

    for (const auto& [how, staging] : kStagings) {
        for (const char* name : {"file", "dir", "dangling", "link"}) {
            SCOPED_TRACE(how + " "s + name);
            try {
                kalvento::writeNewKeyFile(path(name), R"({"iv":"","key":""})", staging);
                ADD_FAILURE() << "written";
            } catch (const kalvento::KeyFileExists& e) {
                EXPECT_EQ(e.what(), path(name) + ": " + systemText(EEXIST));
            }
        }
    }
    EXPECT_EQ(names(dir_), (std::set<std::string>{"dangling", "dir", "file", "link"}));
    EXPECT_EQ(readFile(path("file")), "keep");
    EXPECT_EQ(fs::status(path("file")).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::is_directory(path("dir")));
    EXPECT_TRUE(fs::is_empty(path("dir")));
    EXPECT_EQ(fs::read_symlink(path("dangling")), path("missing"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("missing"))));
    EXPECT_EQ(fs::read_symlink(path("link")), path("file"));
}

// What writing TARGET comes to: "written", or the failure's message.
std::string writeOutcome(const std::string& target, Staging staging) {
    try {
        kalvento::writeNewKeyFile(target, R"({"iv":"","key":""})", staging);
        return "written";
    } catch (const kalvento::KeyFileExists& e) {
        return "refused as existing: "s + e.what();
    } catch (const KeyFileError& e) {
        return e.what();
    }
}

// Fails to write TARGET with REASON, leaving its folder as it was (when there is one).
void expectWriteFails(const std::string& target, const std::string& reason) {
    const std::string folder = fs::path(target).parent_path();
    const bool listable = fs::is_directory(folder);
    const auto before = listable ? names(folder) : std::set<std::string>{};
    for (const auto& [how, staging] : kStagings) {
        SCOPED_TRACE(how + " "s + target);
        EXPECT_EQ(writeOutcome(target, staging), target + ": " + reason);
        std::error_code ec; // a name too long has no status either
        EXPECT_FALSE(fs::exists(fs::symlink_status(target, ec)));
        if (listable) {
            EXPECT_EQ(names(folder), before);
        }
    }
}

TEST_F(WriteNewKeyFile, ReportsAFolderItCannotCreateIn) {
    writeFile(path("file"), "keep");
    expectWriteFails(path("no-such-dir/key.json"), systemText(ENOENT));
    expectWriteFails(path("file/key.json"), systemText(ENOTDIR));
}

// The text is written, then the name is refused: neither the text nor a hidden name stays.
TEST_F(WriteNewKeyFile, ANameThatCannotBeGivenLeavesNothing) {
    expectWriteFails(path(std::string(300, 'k')), "File name too long");
}

// Root writes in a folder whatever its permission bits, so the writes run as a user without
// them.
TEST_F(WriteNewKeyFile, ReportsAFolderWithoutWritePermission) {
    fs::create_directory(path("ro"));
    ASSERT_EQ(chmod(path("ro").c_str(), 0500), 0);
    const std::string target = path("ro/key.json");
    const harness::ChildOutcome outcome = harness::runUnprivileged(dir_, [&] {
        std::string results;
        for (const auto& [how, staging] : kStagings)
            results += how + ": "s + writeOutcome(target, staging) + "\n";
        return results;
    });
    EXPECT_TRUE(outcome.exitedWith(0)) << outcome.output;
    const std::string denied = systemText(EACCES);
    EXPECT_EQ(outcome.output, "unnamed: " + target + ": " + denied + "\n" + "hidden: " + target +
                                  ": " + denied + "\n");
    EXPECT_TRUE(names(path("ro")).empty());
}

// A file size limit makes the kernel accept part of the text and refuse the rest, as a
// full disk does.
TEST_F(WriteNewKeyFile, AWriteThatFailsPartWayLeavesNothing) {
    const std::string bytes = kalvento::keyFileText(std::string(20000, 'k'), "fedcba9876543210");
    for (const auto& [how, staging] : kStagings) {
        SCOPED_TRACE(how);
        std::string message;
        {
            harness::FileSizeLimit limit{4096};
            try {
                kalvento::writeNewKeyFile(path("part.json"), bytes, staging);
            } catch (const KeyFileError& e) {
                message = e.what();
            }
        }
        EXPECT_EQ(message, path("part.json") + ": " + systemText(EFBIG));
        EXPECT_TRUE(names(dir_).empty());
    }
}

// A power cut must find the whole key under its name or no name at all: the file reaches
// the disk before it gets its name, and the name before the save counts as done.
TEST_F(WriteNewKeyFile, FlushesTheFileBeforeNamingItAndTheFolderAfter) {
    struct Case {
        const char* how;
        Staging staging;
        bool noReplaceRenames;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"unnamed",
         Staging::unnamed,
         true,
         {"fsync file 1", "linkat file 1 as target", "fsync folder"}},
        {"hidden",
         Staging::hidden,
         true,
         {"fsync file 1", "renameat2 file 1 as target", "fsync folder"}},
        {"hidden, named by a second link",
         Staging::hidden,
         false,
         {"fsync file 1", "renameat2 file 1 as target", "link file 1 as target", "unlink hidden",
          "fsync folder"}},
    };
    const std::string bytes = kalvento::keyFileText("0123456789abcdef", "fedcba9876543210");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string target = path(c.how + ".json"s);
        CallScript script;
        if (!c.noReplaceRenames)
            script.fail("renameat2", "", EINVAL);
        kalvento::writeNewKeyFile(target, bytes, c.staging);
        EXPECT_EQ(script.calls(dir_, target), c.calls);
        EXPECT_EQ(readFile(target), bytes);
    }
}

// Some containers and chroots have no /proc, through which a file without a name gets one.
TEST_F(WriteNewKeyFile, WithoutProcTheFileIsNamedTheOtherWay) {
    const std::string bytes = kalvento::keyFileText("0123456789abcdef", "fedcba9876543210");
    CallScript script;
    script.fail("linkat", "/proc/self/fd/", ENOENT);
    kalvento::writeNewKeyFile(path("key.json"), bytes, Staging::unnamed);

    struct stat st {};
    ASSERT_EQ(lstat(path("key.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(readFile(path("key.json")), bytes);
    EXPECT_EQ(names(dir_), std::set<std::string>{"key.json"});
}

// Named by a second link, the file keeps its hidden name until that is removed. When it
// cannot be, the save fails and takes the new name back; the hidden one gets a second try.
TEST_F(WriteNewKeyFile, AHiddenNameThatStaysFailsTheSave) {
    const std::string target = path("key.json");
    CallScript script;
    script.fail("renameat2", "", EINVAL);
    script.fail("unlink", "/.kalvento-key-", EIO);
    try {
        kalvento::writeNewKeyFile(target, R"({"iv":"","key":""})", Staging::hidden);
        ADD_FAILURE() << "saved";
    } catch (const kalvento::KeyFileExists& e) {
        ADD_FAILURE() << "refused as existing: " << e.what();
    } catch (const KeyFileError& e) {
        EXPECT_EQ(e.what(), target + ": " + systemText(EIO));
    }
    EXPECT_EQ(script.calls(dir_, target),
              (std::vector<std::string>{"fsync file 1", "renameat2 file 1 as target",
                                        "link file 1 as target", "unlink hidden", "unlink target",
                                        "unlink hidden"}));
    EXPECT_TRUE(names(dir_).empty());
}

} // namespace
