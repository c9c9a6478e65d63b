#include "failure.hpp"
#include "input_file.hpp"

#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Faults injected into open() below; off unless a test turns them on.
struct Faults {
    bool noProc = false;    // /proc is not mounted
    std::string swapTarget; // once looked at, this name is replaced by swapWith
    std::string swapWith;
} gFaults;

} // namespace

// Defined in the test program, this comes before the C library's for the code under test.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (gFaults.noProc && std::string_view(path).starts_with("/proc/")) {
        errno = ENOENT;
        return -1;
    }
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    if ((flags & O_PATH) && fd >= 0 && path == gFaults.swapTarget) {
        ::rename(gFaults.swapWith.c_str(), path);
        gFaults.swapTarget.clear();
    }
    return fd;
}

namespace {

using kalvento::tool::Failure;
using kalvento::tool::openInput;

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ToolInputFile, ReadsTheFileItLookedAtOrRefusesAnother) {
    struct Row {
        const char* what;
        bool noProc;
        bool fifoSwappedIn; // between the look at the name and the open for reading
        const char* reads;  // null: refused
    } rows[] = {
        {"plain", false, false, "plain"},
        {"swapped, reopened through /proc", false, true, "plain"},
        {"plain, without /proc", true, false, "plain"},
        {"swapped, without /proc", true, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        harness::TempDir dir;
        const std::string input = harness::writeFile(dir / "data", "plain");
        if (row.fifoSwappedIn) {
            ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
            gFaults.swapTarget = input;
            gFaults.swapWith = dir / "fifo";
        }
        gFaults.noProc = row.noProc;
        try {
            // A FIFO opened for reading without a writer would never end: this returns.
            const kalvento::UniqueFd fd = openInput(input);
            ASSERT_NE(row.reads, nullptr) << "read a file it did not look at";
            EXPECT_EQ(readAll(fd.get()), row.reads);
        } catch (const Failure& failure) {
            EXPECT_EQ(row.reads, nullptr) << failure.what();
            EXPECT_EQ(std::string(failure.what()),
                      "cannot read " + input + ": it was replaced while it was being opened");
        }
        gFaults = {};
    }
}

} // namespace
