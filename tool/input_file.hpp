// Opening the file to encrypt or decrypt.
#pragma once

#include "failure.hpp"
#include "unique_fd.hpp"

#include <string>

namespace kalvento::tool {

// PATH opened for reading, if it is a regular file; Failure otherwise: a pipe without a
// writer would hold the tool for ever, and a device such as /dev/zero never ends. A file
// under a lease (a file server's oplock) is waited for, as cat waits, where /proc is
// mounted.
kalvento::UniqueFd openInput(const std::string& path);

// "cannot read SHOWN: " and the system's text for ERR, passed in before building the
// message can change errno.
Failure cannotRead(const std::string& shown, int err);

} // namespace kalvento::tool
