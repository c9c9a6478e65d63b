// Runs part of a test in a child process as a user without privileges, so that a test of a
// permission check runs even when the tests run as root, who passes every such check.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// The user a child of root becomes: nobody, in group nogroup.
constexpr uid_t kUnprivilegedId = 65534;

// How a child ended, and what it handed back.
struct ChildOutcome {
    int status = -1;    // as from waitpid; -1 when no child ran
    std::string output; // what the body returned, or what the program printed
    bool exitedWith(int code) const;
};

// Runs BODY in a forked child and hands back the text it returns. Run as root, this gives
// FOLDER and everything in it to kUnprivilegedId first, and the child becomes that user
// before BODY, so that only the permission bits decide what BODY may do there. Run as
// anyone else, the child stays who it is. Call only while this process has one thread.
ChildOutcome runUnprivileged(const std::string& folder, const std::function<std::string()>& body);

// The same for a program: ARGV runs in the child, and what it writes to standard output and
// standard error comes back. That user must be able to reach the program: put a copy in
// FOLDER.
ChildOutcome runUnprivileged(const std::string& folder, const std::vector<std::string>& argv);

// The two steps, for a child that the test starts itself. Run as root, handOver gives FOLDER
// and everything in it to kUnprivilegedId; it returns what went wrong, or nothing.
std::string handOver(const std::string& folder);
// In a forked child, when it is root: becomes kUnprivilegedId for good, groups included.
// Only async-signal-safe calls; false when the child could not drop everything.
bool dropPrivileges();

} // namespace harness
