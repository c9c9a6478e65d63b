// Opening a file for reading only once it is known to be a regular file. The application
// and the bundled tool both use it.
#pragma once

#include "unique_fd.hpp"

#include <string>

namespace kalvento {

struct OpenedRegularFile {
    enum class Outcome { opened, failed, notRegular, replaced };
    Outcome outcome = Outcome::failed;
    UniqueFd fd;   // open for reading, with Outcome::opened
    int error = 0; // the system's error number, with Outcome::failed
};

// PATH opened for reading, if it names a regular file. What it names is learnt first
// through a descriptor that opens nothing: opening a device may act of its own (a
// terminal, a watchdog), and a FIFO may never end. That same file is then opened through
// /proc; where /proc is missing, the name is opened again without waiting and must still
// be the file looked at (Outcome::replaced otherwise). With WAIT_FOR_LEASE, the open
// through /proc waits, as cat's does, for a lease holder (a file server's oplock) to let
// go; otherwise a leased file fails at once with EWOULDBLOCK.
OpenedRegularFile openRegularFile(const std::string& path, bool wait_for_lease);

} // namespace kalvento
