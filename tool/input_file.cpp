/*
 * Opens the input through openRegularFile, waiting out any lease, and turns every outcome other
 * than opened into a Failure that names the path through printableName.
 */
#include "input_file.hpp"

#include "printable_name.hpp"
#include "regular_file.hpp"

#include <fcntl.h>

#include <cstring>

namespace kalvento::tool {

Failure cannotRead(const std::string& shown, int err) {
    return Failure("cannot read " + shown + ": " + std::strerror(err));
}

UniqueFd openInput(const std::string& path) {
    using Outcome = OpenedRegularFile::Outcome;
    OpenedRegularFile input = openRegularFile(path, /*wait_for_lease=*/true);
    switch (input.outcome) {
    case Outcome::opened:
        break;
    case Outcome::failed:
        throw cannotRead(printableName(path), input.error);
    case Outcome::notRegular:
        throw Failure("not a regular file: " + printableName(path));
    case Outcome::replaced:
        throw Failure("cannot read " + printableName(path) +
                      ": it was replaced while it was being opened");
    }
    ::posix_fadvise(input.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The descriptor is moved out to the caller after a sequential-read hint, whose result is
    // ignored.
    return std::move(input.fd);
}

} // namespace kalvento::tool
