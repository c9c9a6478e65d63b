// Writing a key file: its exact bytes, and a new file that takes its name only once whole.
#include "key_file.hpp"

#include "key_file_private.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvento {

namespace {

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

void writeNewKeyFile(const std::string& path, std::string_view bytes, Staging staging) {
    const std::string folder = folderOf(path);
    if (staging == Staging::hidden || !writeUnnamed(path, folder, bytes))
        writeHidden(path, folder, bytes);
    // Until the folder is flushed, a power cut may lose the new name. The key is whole and
    // flushed under that name by now, so a failure here is reported but the file stays.
    syncFolder(folder, path);
}

} // namespace kalvento
