// What the key-file reader and writer share, and nobody else uses. No GTK here.
#pragma once

#include "key_file.hpp"

#include <string>
#include <system_error>

namespace kalvento {

[[noreturn]] inline void failWithErrno(const std::string& path, int err) {
    throw KeyFileError(path + ": " + std::system_category().message(err));
}

} // namespace kalvento
