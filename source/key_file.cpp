#include "key_file.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kalvento {

namespace {

// A key file is a few hundred bytes; anything this big was picked by mistake.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024 * 1024;

[[noreturn]] void failWithErrno(const std::string& path, int err) {
    throw KeyFileError(path + ": " + std::system_category().message(err));
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder that a new file at PATH goes into.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void writeWhole(int fd, std::string_view bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of nothing without an error would loop forever; report it as I/O.
        if (n <= 0)
            failWithErrno(path, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
}

void flushFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0)
        failWithErrno(path, errno);
}

// The last word on a written file may come from close, so it is heard.
void closeChecked(UniqueFd& fd, const std::string& path) {
    if (::close(fd.release()) != 0)
        failWithErrno(path, errno);
}

[[noreturn]] void failToName(const std::string& path, int err) {
    if (err == EEXIST)
        throw KeyFileExists(path + ": " + std::system_category().message(err));
    failWithErrno(path, err);
}

// No one sees a file without a name, and it vanishes by itself on any failure before it
// gets one. False when the file system offers no such file.
bool writeUnnamed(const std::string& path, const std::string& folder, std::string_view bytes) {
    UniqueFd fd{openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (!fd) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return false;
        failWithErrno(path, errno);
    }
    writeWhole(fd.get(), bytes, path);
    flushFile(fd.get(), path);
    // Through /proc, naming the file needs no privilege; linkat never replaces a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // No /proc (some containers and chroots): the file cannot be named this way. Where
        // the folder itself is gone, the other way says so.
        if (errno == ENOENT)
            return false;
        failToName(path, errno);
    }
    // Named and flushed by now: a failing close is reported, but the whole key stays.
    closeChecked(fd, path);
    return true;
}

// A hidden name, removed when this goes unless the file was moved away from it.
class HiddenName {
  public:
    explicit HiddenName(std::string path) : path_(std::move(path)) {}
    ~HiddenName() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    HiddenName(const HiddenName&) = delete;
    HiddenName& operator=(const HiddenName&) = delete;

    const std::string& path() const { return path_; }
    void movedAway() { path_.clear(); }

  private:
    std::string path_;
};

void writeHidden(const std::string& path, const std::string& folder, std::string_view bytes) {
    const std::string prefix = (folder == "/" ? "" : folder) + "/.kalvento-key-";
    std::string hidden;
    int raw;
    // Created exclusively, so nothing already at the random name is followed or reused.
    do {
        hidden = prefix + "XXXXXX";
        raw = ::mkostemp(hidden.data(), O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        failWithErrno(path, errno);
    UniqueFd fd{raw};
    HiddenName staged{hidden};

    writeWhole(fd.get(), bytes, path);
    flushFile(fd.get(), path);
    closeChecked(fd, path);
    if (::renameat2(AT_FDCWD, staged.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) ==
        0) {
        staged.movedAway();
        return;
    }
    // Some file systems cannot rename without replacing; a second link never replaces.
    if (errno != EINVAL && errno != ENOSYS)
        failToName(path, errno);
    if (::link(staged.path().c_str(), path.c_str()) != 0)
        failToName(path, errno);
    if (::unlink(staged.path().c_str()) != 0) {
        const int err = errno;
        // A second copy of the key under a name nobody knows is no success: the new name
        // goes again, and the hidden one gets another try when `staged` goes.
        ::unlink(path.c_str());
        failWithErrno(path, err);
    }
    staged.movedAway();
}

void syncFolder(const std::string& folder, const std::string& path) {
    UniqueFd dir{openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir) {
        // A folder one may write in but not read cannot be opened to be flushed.
        if (errno == EACCES)
            return;
        failWithErrno(path, errno);
    }
    if (::fsync(dir.get()) != 0)
        failWithErrno(path, errno);
}

void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char buf[7];
                std::snprintf(buf, sizeof buf, "\\u%04X", byte);
                out += buf;
            } else {
                out += c;
            }
        }
    }
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the offset of the first ill-formed sequence.
std::optional<std::size_t> firstInvalidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        if (s.size() - i < len)
            return i;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi)
            return i;
        for (std::size_t k = 2; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if (cont < 0x80 || cont > 0xBF)
                return i;
        }
        i += len;
    }
    return std::nullopt;
}

void checkEncoding(std::string_view content) {
    using namespace std::string_view_literals;
    // UTF-32 first: its little-endian mark begins with the UTF-16 one.
    if (content.starts_with("\x00\x00\xFE\xFF"sv))
        throw KeyFileError("the file begins with a UTF-32 (big-endian) byte-order mark; "
                           "a key file must be UTF-8");
    if (content.starts_with("\xFF\xFE\x00\x00"sv))
        throw KeyFileError("the file begins with a UTF-32 (little-endian) byte-order mark; "
                           "a key file must be UTF-8");
    if (content.starts_with("\xFE\xFF"sv))
        throw KeyFileError("the file begins with a UTF-16 (big-endian) byte-order mark; "
                           "a key file must be UTF-8");
    if (content.starts_with("\xFF\xFE"sv))
        throw KeyFileError("the file begins with a UTF-16 (little-endian) byte-order mark; "
                           "a key file must be UTF-8");
    if (const auto at = firstInvalidUtf8(content)) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "the file is not valid UTF-8: ill-formed sequence at byte offset %zu "
                      "(0x%02X)",
                      *at, static_cast<unsigned char>(content[*at]));
        throw KeyFileError(buf);
    }
}

// What one member of the top-level object held, last occurrence winning.
struct Member {
    bool found = false;
    const char* kind = nullptr; // what it is when it is not a string, e.g. "a number"
    std::string text;
};

// Only the top-level "key" and "iv" strings are kept; every other value is skipped as the
// parser streams it, so no tree is built and any nesting depth costs no stack.
class KeyIvCollector {
  public:
    using json = nlohmann::json;

    bool null() { return value("null"); }
    bool boolean(bool) { return value("a boolean"); }
    bool number_integer(json::number_integer_t) { return value("a number"); }
    bool number_unsigned(json::number_unsigned_t) { return value("a number"); }
    bool number_float(json::number_float_t, const json::string_t&) { return value("a number"); }
    bool binary(json::binary_t&) { return value("binary data"); }
    bool string(json::string_t& s) {
        if (Member* m = memberHere()) {
            m->found = true;
            m->kind = nullptr;
            m->text = std::move(s);
        } else if (depth_ == 0) {
            rootKind_ = "a string";
        }
        return true;
    }
    bool start_object(std::size_t) { return open("an object", true); }
    bool start_array(std::size_t) { return open("an array", false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1)
            current_ = name == "key" ? &key_ : name == "iv" ? &iv_ : nullptr;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error_ = e.what();
        return false;
    }

    const char* rootKind() const { return rootKind_; }
    bool rootIsObject() const { return inRootObject_; }
    Member& keyMember() { return key_; }
    Member& ivMember() { return iv_; }
    const std::string& error() const { return error_; }

  private:
    Member* memberHere() const { return depth_ == 1 && inRootObject_ ? current_ : nullptr; }

    bool value(const char* kind) {
        if (Member* m = memberHere()) {
            m->found = true;
            m->kind = kind;
            m->text.clear();
        } else if (depth_ == 0) {
            rootKind_ = kind;
        }
        return true;
    }
    bool open(const char* kind, bool isObject) {
        value(kind);
        if (depth_ == 0)
            inRootObject_ = isObject;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool inRootObject_ = false;
    const char* rootKind_ = "nothing";
    Member* current_ = nullptr;
    Member key_, iv_;
    std::string error_;
};

// The parser's messages start with an internal tag such as "[json.exception.parse_error.101] ".
std::string withoutTag(const std::string& what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string::npos)
            return what.substr(end + 2);
    }
    return what;
}

// A syntax failure found around the parser, worded like the parser's own.
KeyFileError syntaxErrorAt(std::string_view content, std::size_t offset, const char* what) {
    const std::string_view before = content.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto lineStart = before.rfind('\n');
    const auto column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return KeyFileError("not valid JSON: parse error at line " + std::to_string(line) +
                        ", column " + std::to_string(column) +
                        ": syntax error while parsing value - " + what);
}

std::string takeString(Member& m, const char* name) {
    if (!m.found)
        throw KeyFileError(std::string("member \"") + name + "\" not found");
    if (m.kind)
        throw KeyFileError(std::string("member \"") + name + "\" is not a string but " + m.kind);
    return std::move(m.text);
}

} // namespace

std::string keyFileText(std::string_view key, std::string_view iv) {
    std::string out;
    out.reserve(18 + key.size() + iv.size());
    out += "{\"iv\":\"";
    appendEscaped(out, iv);
    out += "\",\"key\":\"";
    appendEscaped(out, key);
    out += "\"}";
    return out;
}

KeyAndIv parseKeyFile(std::string_view content) {
    checkEncoding(content);

    // The parser would skip a UTF-8 byte-order mark silently; a key file has none.
    if (content.starts_with("\xEF\xBB\xBF"))
        throw syntaxErrorAt(content, 0,
                            "unexpected UTF-8 byte-order mark; expected '[', '{', "
                            "or a literal");

    KeyIvCollector sax;
    const bool ok = nlohmann::json::sax_parse(content.begin(), content.end(), &sax,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok || !sax.error().empty()) {
        // A number beyond the range of a double is valid JSON, but the parser refuses it.
        const bool limit = sax.error().starts_with("[json.exception.out_of_range.");
        throw KeyFileError(
            (limit ? "JSON beyond this reader's limits: " : "not valid JSON: ") +
            (sax.error().empty() ? std::string("parse failed") : withoutTag(sax.error())));
    }

    // The parser takes a NUL byte for the end of its input, so "{...}\0junk" would pass.
    // A NUL is never valid outside a string, and inside one it has already failed.
    if (const auto nul = content.find('\0'); nul != std::string_view::npos)
        throw syntaxErrorAt(content, nul, "unexpected NUL byte; expected end of input");

    if (!sax.rootIsObject())
        throw KeyFileError(std::string("the JSON value is not an object but ") + sax.rootKind());
    KeyAndIv result;
    result.key = takeString(sax.keyMember(), "key");
    result.iv = takeString(sax.ivMember(), "iv");
    return result;
}

KeyAndIv loadKeyFile(const std::string& path) {
    // Looked at before it is opened: opening a device may do something of its own (a
    // terminal, a watchdog), and a FIFO or a device may never end.
    UniqueFd seen{openRetrying(path.c_str(), O_PATH | O_CLOEXEC)};
    if (!seen)
        failWithErrno(path, errno);
    struct stat before {};
    if (::fstat(seen.get(), &before) != 0)
        failWithErrno(path, errno);
    if (!S_ISREG(before.st_mode))
        throw KeyFileError(path + ": not a regular file");

    // Without O_NONBLOCK, a FIFO put there meanwhile would hold the open for ever.
    UniqueFd fd{openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!fd)
        failWithErrno(path, errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        failWithErrno(path, errno);
    if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
        throw KeyFileError(path + ": replaced while it was being opened");
    seen.reset();

    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno(path, errno);
        }
        if (n == 0)
            break;
        if (content.size() + static_cast<std::size_t>(n) > kMaxKeyFileSize)
            throw KeyFileError(path + ": file too large (over 16 MiB)");
        content.append(buf, static_cast<std::size_t>(n));
    }
    // Everything is read; a failing close of a read-only descriptor loses nothing.
    fd.reset();

    return parseKeyFile(content);
}

void writeNewKeyFile(const std::string& path, std::string_view bytes, Staging staging) {
    const std::string folder = folderOf(path);
    if (staging == Staging::hidden || !writeUnnamed(path, folder, bytes))
        writeHidden(path, folder, bytes);
    // Until the folder is flushed, a power cut may lose the new name. The key is whole and
    // flushed under that name by now, so a failure here is reported but the file stays.
    syncFolder(folder, path);
}

} // namespace kalvento
