// Opening the file to encrypt or decrypt.
#pragma once

#include "failure.hpp"
#include "unique_fd.hpp"

#include <string>

namespace kalvento::tool {

// PATH opened for reading, if it is a regular file; Failure otherwise. A pipe without a
// writer would hold the tool for ever and a device such as /dev/zero never ends, so what
// the path names is learnt before it is opened for reading, which would wait for a writer
// or start a device. A file under a lease (a file server's oplock) is waited for, as cat
// waits, where /proc lets the same file be opened again.
kalvento::UniqueFd openInput(const std::string& path);

// "cannot read SHOWN: " and the system's text for ERR, passed in before building the
// message can change errno.
Failure cannotRead(const std::string& shown, int err);

} // namespace kalvento::tool
