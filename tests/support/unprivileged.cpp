#include "unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace harness {

namespace {

// Status of a child that could not get as far as the body or the program.
constexpr int kNotSetUp = 125;

void writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void giveUp(int fd, const std::string& message) {
    writeAll(fd, message);
    _exit(kNotSetUp);
}

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// In the child: drops root for good, and makes sure FOLDER is reachable as the user that
// is left, so that a refusal further on is the one the test is after.
void becomeUnprivileged(int fd, const std::string& folder) {
    if (!dropPrivileges())
        giveUp(fd, failed("cannot drop root"));
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        giveUp(fd, failed("uid " + std::to_string(getuid()) + " cannot work in " + folder +
                          " (is TMPDIR open to every user?)"));
}

ChildOutcome inChild(const std::string& folder, const std::function<void(int fd)>& act) {
    ChildOutcome outcome;
    if (std::string refused = handOver(folder); !refused.empty()) {
        outcome.output = refused;
        return outcome;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        outcome.output = failed("pipe2");
        return outcome;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        becomeUnprivileged(ends[1], folder);
        act(ends[1]);
        _exit(0);
    }
    close(ends[1]);
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    if (pid < 0) {
        outcome.output = failed("fork");
        return outcome;
    }
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR)
        continue;
    return outcome;
}

} // namespace

// A link itself is given away, never what it points to.
std::string handOver(const std::string& folder) {
    if (geteuid() != 0)
        return {};
    std::error_code ec;
    if (lchown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
        return failed("cannot give away " + folder);
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
            return failed("cannot give away " + it->path().string());
    }
    return ec ? "cannot list " + folder + ": " + ec.message() : std::string{};
}

bool dropPrivileges() {
    if (geteuid() != 0)
        return true;
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)
        return false;
    // Nothing of root may be left, nor a way back to it.
    return getuid() == kUnprivilegedId && geteuid() == kUnprivilegedId &&
           getgid() == kUnprivilegedId && getegid() == kUnprivilegedId &&
           getgroups(0, nullptr) == 0 && setuid(0) != 0;
}

bool ChildOutcome::exitedWith(int code) const {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ChildOutcome runUnprivileged(const std::string& folder, const std::function<std::string()>& body) {
    return inChild(folder, [&](int fd) {
        // _exit, not exit: the child must not run the test framework's handlers.
        try {
            writeAll(fd, body());
        } catch (const std::exception& e) {
            writeAll(fd, std::string{"the body threw: "} + e.what());
            _exit(kNotSetUp);
        } catch (...) {
            writeAll(fd, "the body threw");
            _exit(kNotSetUp);
        }
        _exit(0);
    });
}

ChildOutcome runUnprivileged(const std::string& folder, const std::vector<std::string>& argv) {
    return inChild(folder, [&](int fd) {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            giveUp(fd, failed("dup2"));
        execv(args[0], args.data());
        giveUp(fd, failed("cannot run " + argv.at(0)));
    });
}

} // namespace harness
