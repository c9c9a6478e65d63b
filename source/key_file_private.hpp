// What the key-file reader and writer share, and nobody else uses. No GTK here.
#pragma once

#include "key_file.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kalvento {

[[noreturn]] inline void failWithErrno(const std::string& path, int err) {
    throw KeyFileError(path + ": " + std::system_category().message(err));
}

inline int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace kalvento
