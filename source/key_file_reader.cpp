// Reading a key file: strict UTF-8 and JSON, the string members "key" and "iv".
#include "key_file.hpp"

#include "key_file_private.hpp"
#include "regular_file.hpp"
#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvento {

namespace {

// A key file is a few hundred bytes; anything this big was picked by mistake.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024 * 1024;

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
    using Outcome = OpenedRegularFile::Outcome;
    // Never waits: a leased file would hold the main loop.
    OpenedRegularFile file = openRegularFile(path, /*wait_for_lease=*/false);
    switch (file.outcome) {
    case Outcome::opened:
        break;
    case Outcome::failed:
        failWithErrno(path, file.error);
    case Outcome::notRegular:
        throw KeyFileError(path + ": not a regular file");
    case Outcome::replaced:
        throw KeyFileError(path + ": replaced while it was being opened");
    }
    UniqueFd& fd = file.fd;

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

} // namespace kalvento
