#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kalvento {

// Without 64-bit offsets a 32-bit build refuses every file over 2 GiB as too large.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

OpenedRegularFile openRegularFile(const std::string& path, bool wait_for_lease) {
    using Outcome = OpenedRegularFile::Outcome;
    OpenedRegularFile result;
    const auto failed = [&result](int error) {
        result.error = error;
        return std::move(result);
    };

    const UniqueFd seen{openRetrying(path.c_str(), O_PATH | O_CLOEXEC)};
    struct stat looked {};
    if (!seen || ::fstat(seen.get(), &looked) != 0)
        return failed(errno);
    if (!S_ISREG(looked.st_mode)) {
        result.outcome = Outcome::notRegular;
        return result;
    }

    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (wait_for_lease ? 0 : O_NONBLOCK);
    const std::string self = "/proc/self/fd/" + std::to_string(seen.get());
    UniqueFd fd{openRetrying(self.c_str(), flags)};
    if (!fd && errno == ENOENT) {
        // Opened by name, a FIFO put there meanwhile must not hold the open for ever.
        fd.reset(openRetrying(path.c_str(), flags | O_NONBLOCK));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0)
            return failed(errno);
        if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
            result.outcome = Outcome::replaced;
            return result;
        }
    }
    if (!fd)
        return failed(errno);
    result.outcome = Outcome::opened;
    result.fd = std::move(fd);
    return result;
}

} // namespace kalvento
