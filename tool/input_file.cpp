#include "input_file.hpp"

#include "printable_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kalvento::tool {

namespace {

// Without /proc the name is opened again, without waiting, and must still be the file
// that was looked at: a FIFO swapped in meanwhile is never waited on.
UniqueFd reopenByName(const std::string& path, const struct stat& looked,
                      const std::string& shown) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0)
        throw cannotRead(shown, errno);
    if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino)
        throw Failure("cannot read " + shown + ": it was replaced while it was being opened");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw cannotRead(shown, errno);
    return fd;
}

} // namespace

Failure cannotRead(const std::string& shown, int err) {
    return Failure("cannot read " + shown + ": " + std::strerror(err));
}

UniqueFd openInput(const std::string& path) {
    const std::string shown = printableName(path);
    const UniqueFd where(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!where || ::fstat(where.get(), &st) != 0)
        throw cannotRead(shown, errno);
    if (!S_ISREG(st.st_mode))
        throw Failure("not a regular file: " + shown);
    // That same file, whatever the name points to by now.
    const std::string self = "/proc/self/fd/" + std::to_string(where.get());
    UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        fd = reopenByName(path, st, shown);
    if (!fd)
        throw cannotRead(shown, errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

} // namespace kalvento::tool
