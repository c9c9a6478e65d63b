#include "failure.hpp"
#include "pending_output.hpp"

#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Faults injected into the calls below; off unless a test turns them on.
struct Faults {
    bool noReplaceRename = false; // renameat2 does not know RENAME_NOREPLACE
    int partUnlinks = 0;          // how many removals of a temporary name fail
    bool syncFails = false;       // fsync fails
    int zeroDraws = 0;            // how many draws of random bytes give only zeros
} gFaults;

// What the calls below saw.
struct Seen {
    std::set<std::pair<dev_t, ino_t>> synced; // files that fsync was called on
    int renames = 0;
    int unsyncedRenames = 0; // of a file that was not synced first
} gSeen;

} // namespace

// Defined in the test program, these come before the C library's for the code under test.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned flags) noexcept {
    struct stat st;
    if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ++gSeen.renames;
        gSeen.unsyncedRenames += gSeen.synced.count({st.st_dev, st.st_ino}) == 0;
    }
    if (gFaults.noReplaceRename && (flags & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" int fsync(int fd) {
    if (gFaults.syncFails) {
        errno = EIO;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0)
        gSeen.synced.insert({st.st_dev, st.st_ino});
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The source of the temporary names.
extern "C" int RAND_bytes(unsigned char* buf, int num) {
    if (gFaults.zeroDraws > 0) {
        --gFaults.zeroDraws;
        std::memset(buf, 0, static_cast<std::size_t>(num));
        return 1;
    }
    return ::getrandom(buf, static_cast<std::size_t>(num), 0) == num ? 1 : 0;
}

extern "C" int unlinkat(int dir, const char* name, int flags) noexcept {
    if (gFaults.partUnlinks > 0 && std::string_view(name).ends_with(".part")) {
        --gFaults.partUnlinks;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
}

namespace {

namespace fs = std::filesystem;
using namespace kalvento::tool;

TEST(ToolOutputPath, BesideTheInput) {
    struct Row {
        Mode mode;
        const char* input;
        const char* output;
    };
    const Row rows[] = {
        {Mode::Crypt, "/home/u/a.txt", "/home/u/a.txt.enc"},
        {Mode::Crypt, "/home/u/a.txt.enc", "/home/u/a.txt.enc.enc"},
        {Mode::Crypt, "a", "a.enc"},
        {Mode::Decrypt, "/home/u/a.txt.enc", "/home/u/a.txt"},
        {Mode::Decrypt, "a.enc", "a"},
        {Mode::Decrypt, "/home/u/a.txt", "/home/u/a.txt.dec"},
        {Mode::Decrypt, "/home/u/a.ENC", "/home/u/a.ENC.dec"},
        // Dropping ".enc" must leave a name, not the folder.
        {Mode::Decrypt, "/home/u/.enc", "/home/u/.enc.dec"},
        {Mode::Decrypt, "/home/u.enc/a", "/home/u.enc/a.dec"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(outputPath(row.mode, row.input), row.output) << row.input;
}

// The message publish() failed with, or nothing when it published.
std::optional<std::string> publishFailure(PendingOutput& out) {
    try {
        out.publish();
        return std::nullopt;
    } catch (const Failure& error) {
        return error.what();
    }
}

class ToolPendingOutput : public ::testing::Test {
  protected:
    // publish() holds the ending signals for good, as the tool ends right after it; the
    // next test starts without.
    ToolPendingOutput() { pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
    void TearDown() override {
        gFaults = {};
        gSeen = {};
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

    std::set<std::string> names() const { return harness::names(dir_); }
    static void put(int fd, const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    }

    sigset_t mask_;
    harness::TempDir temp_;
    const fs::path dir_{temp_.path()};
    std::string target_ = (dir_ / "out.enc").string();
};

TEST_F(ToolPendingOutput, WritesAPrivateTemporaryFileThenPublishesIt) {
    PendingOutput out(target_);
    const std::string temp = out.tempName();
    EXPECT_EQ(names(), std::set<std::string>{temp});
    struct stat st;
    ASSERT_EQ(::stat((dir_ / temp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    put(out.fd(), "sealed bytes");
    out.publish();
    EXPECT_EQ(names(), std::set<std::string>{"out.enc"});
    EXPECT_EQ(harness::readFile(target_), "sealed bytes");
}

TEST_F(ToolPendingOutput, DroppedUnpublishedLeavesNothing) {
    {
        PendingOutput out(target_);
        put(out.fd(), "half of it");
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(ToolPendingOutput, DataReachesTheDiskBeforeItGetsItsName) {
    // Else a power cut could leave the name on an empty or partly written file.
    for (bool syncFails : {false, true}) {
        SCOPED_TRACE(syncFails ? "flush fails" : "flush works");
        fs::remove_all(target_);
        gSeen = {};
        {
            PendingOutput out(target_);
            put(out.fd(), "sealed bytes");
            gFaults.syncFails = syncFails;
            EXPECT_EQ(publishFailure(out),
                      syncFails ? std::optional<std::string>("cannot write " + target_ + ": " +
                                                             harness::systemText(EIO))
                                : std::nullopt);
            gFaults = {};
        }
        EXPECT_EQ(gSeen.renames, syncFails ? 0 : 1);
        EXPECT_EQ(gSeen.unsyncedRenames, 0);
        const std::set<std::string> left =
            syncFails ? std::set<std::string>{} : std::set<std::string>{"out.enc"};
        EXPECT_EQ(names(), left);
    }
}

TEST_F(ToolPendingOutput, AFileThatHasTheTemporaryNameIsNeverOpened) {
    // Every draw of zeros names the file that is already there: someone else's, or one
    // planted to be written through.
    const std::string taken = ".kalvento-0000000000000000.part";
    for (int zeroDraws : {1, 1000}) {
        SCOPED_TRACE(::testing::Message() << zeroDraws << " draws of zeros");
        fs::remove_all(target_);
        harness::writeFile((dir_ / taken).string(), "someone else's");
        gFaults.zeroDraws = zeroDraws;
        try {
            PendingOutput out(target_);
            EXPECT_NE(out.tempName(), taken);
            put(out.fd(), "new bytes");
            out.publish();
            EXPECT_EQ(zeroDraws, 1) << "another name drawn every time";
            EXPECT_EQ(harness::readFile(target_), "new bytes");
        } catch (const Failure& error) {
            EXPECT_GT(zeroDraws, 1) << error.what();
            EXPECT_EQ(error.what(), "cannot write " + target_ + ": " + harness::systemText(EEXIST));
        }
        gFaults = {};
        EXPECT_EQ(harness::readFile((dir_ / taken).string()), "someone else's");
        const std::set<std::string> left =
            zeroDraws == 1 ? std::set<std::string>{taken, "out.enc"} : std::set<std::string>{taken};
        EXPECT_EQ(names(), left);
    }
}

TEST_F(ToolPendingOutput, WithoutNoReplaceRenamesPublishesByALinkAndKeepsOneName) {
    // The hard link that stands in for the rename leaves two names, and the temporary one
    // must go; if it cannot, the output is not published.
    for (bool removable : {true, false}) {
        SCOPED_TRACE(removable ? "temporary name removable" : "temporary name stuck once");
        fs::remove_all(target_);
        {
            PendingOutput out(target_);
            put(out.fd(), "sealed bytes");
            gFaults = {.noReplaceRename = true, .partUnlinks = removable ? 0 : 1};
            EXPECT_EQ(publishFailure(out),
                      removable ? std::nullopt
                                : std::optional<std::string>("cannot write " + target_ + ": " +
                                                             harness::systemText(EIO)));
            gFaults = {};
        }
        EXPECT_EQ(names(), removable ? std::set<std::string>{"out.enc"} : std::set<std::string>{});
        if (removable) {
            EXPECT_EQ(harness::readFile(target_), "sealed bytes");
        }
    }
}

// Something at the target name: before the output starts, or arriving while it is written.
enum class Occupant { File, DanglingLink, Folder };

void occupy(const fs::path& target, Occupant occupant) {
    switch (occupant) {
    case Occupant::File:
        std::ofstream(target) << "precious";
        break;
    case Occupant::DanglingLink:
        fs::create_symlink("nowhere", target);
        break;
    case Occupant::Folder:
        fs::create_directory(target);
        break;
    }
}

void expectUntouched(const fs::path& dir, const fs::path& target, Occupant occupant) {
    switch (occupant) {
    case Occupant::File: {
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
        break;
    }
    case Occupant::DanglingLink:
        EXPECT_EQ(fs::read_symlink(target), "nowhere");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        break;
    case Occupant::Folder:
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(fs::is_empty(target));
        break;
    }
}

TEST_F(ToolPendingOutput, NeverReplacesWhatIsAtTheTarget) {
    for (Occupant occupant : {Occupant::File, Occupant::DanglingLink, Occupant::Folder}) {
        for (bool arrivesLater : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "occupant " << int(occupant)
                                              << (arrivesLater ? ", arrives later" : ""));
            fs::remove_all(target_);
            try {
                if (!arrivesLater)
                    occupy(target_, occupant);
                PendingOutput out(target_);
                put(out.fd(), "new bytes");
                if (arrivesLater)
                    occupy(target_, occupant);
                out.publish();
                ADD_FAILURE() << "replaced";
            } catch (const Failure& error) {
                EXPECT_EQ(std::string(error.what()).find(target_), 0u) << error.what();
            }
            expectUntouched(dir_, target_, occupant);
            EXPECT_EQ(names(), std::set<std::string>{"out.enc"});
        }
    }
}

} // namespace
