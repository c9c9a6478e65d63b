#include "failure.hpp"
#include "pending_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

class ToolPendingOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kalvento-output-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        target_ = (dir_ / "out.enc").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.insert(entry.path().filename().string());
        return out;
    }
    static void put(int fd, const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    std::string target_;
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
    EXPECT_EQ(read(target_), "sealed bytes");
}

TEST_F(ToolPendingOutput, DroppedUnpublishedLeavesNothing) {
    {
        PendingOutput out(target_);
        put(out.fd(), "half of it");
    }
    EXPECT_TRUE(names().empty());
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
