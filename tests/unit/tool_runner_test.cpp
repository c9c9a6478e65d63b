/*
 * Runs runTool and findOnPath against fake kalvento tools planted in a temporary tree. The tests
 * check how PATH is searched, what argument zero, input and descriptors the tool gets, how its
 * output is merged and capped, and how status, signals and failures come back. The fixture builds
 * tools under root_ and points PATH at chosen folders through setPath, and some tests change the
 * working directory. SetUp and TearDown put the directory back, and the PathGuard member handles
 * PATH. Tools are either shell scripts from writeTool or links to /bin/sh from linkShell, whose
 * "-c" scripts let argumentZero read back the path that runTool executed.
 */
#include "tool_runner.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using kalvento::findOnPath;
using kalvento::runTool;
using kalvento::ToolError;
namespace fs = std::filesystem;

// Each test gets its own folder, PATH and working directory, and gives them back.
class ToolRunner : public ::testing::Test {
  protected:
    // The directory is saved here and restored in TearDown because several tests move into folders
    // under root_, and the next test must not start inside them.
    void SetUp() override { saved_cwd_ = fs::current_path(); }
    void TearDown() override { fs::current_path(saved_cwd_); }

    // Creates NAME under root_ along with any missing parents and simply returns it when it
    // already exists, so loops can call writeTool for the same folder again and again.
    fs::path folder(const std::string& name) {
        fs::create_directories(root_ / name);
        return root_ / name;
    }

    // A fake kalvento: a shell script with BODY, which finds its commands whatever our PATH.
    fs::path writeTool(const std::string& dir, const std::string& body) {
        const auto tool = folder(dir) / "kalvento";
        // The script resets PATH itself because tests point PATH at folders holding only the fake,
        // where sh would not find head, yes or ls.
        std::ofstream(tool) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
        // Mode 0755 makes the file executable; the search skips a file without execute permission,
        // as SkipsWhatIsNotAnExecutableFile shows.
        fs::permissions(tool, fs::perms(0755));
        return tool;
    }

    // A fake that is the shell itself, so that "-c" scripts can show argument zero as $0.
    fs::path linkShell(const std::string& dir) {
        const auto tool = folder(dir) / "kalvento";
        // Because this is a link, the shell runs with argument zero set to the link's path rather
        // than /bin/sh, which is what argumentZero reads back.
        fs::create_symlink("/bin/sh", tool);
        return tool;
    }

    static std::string argumentZero() {
        // Under sh -c with no further arguments, $0 is argument zero, so the output is exactly the
        // path runTool executed, for example root_/a/kalvento.
        return runTool({"kalvento", "-c", "printf %s \"$0\""}).output;
    }

    static void setPath(const std::string& value) { harness::PathGuard::set(value); }

    harness::TempDir temp_;
    // This is declared after temp_ so that the folder exists when it is initialised. canonical
    // resolves symlinks in the temporary path, so root_ compares equal to what pwd -P and the
    // found tool paths print.
    const fs::path root_ = fs::canonical(temp_.path());
    harness::PathGuard path_;
    fs::path saved_cwd_;
};

TEST_F(ToolRunner, FirstFolderOfPathWinsAndIsArgumentZero) {
    const auto a = linkShell("a");
    const auto b = linkShell("b");
    const std::string none = (root_ / "none").string();

    // Both folders hold a tool, so only their order decides: a before b yields a's path.
    setPath(a.parent_path().string() + ":" + b.parent_path().string());
    EXPECT_EQ(argumentZero(), a.string());
    setPath(b.parent_path().string() + ":" + a.parent_path().string());
    EXPECT_EQ(argumentZero(), b.string());
    // The missing folder is passed over, and b's entry with a trailing slash still yields b's path
    // with a single separator, ahead of a.
    setPath(none + ":" + b.parent_path().string() + "/:" + a.parent_path().string());
    EXPECT_EQ(argumentZero(), b.string());
}

TEST_F(ToolRunner, SkipsWhatIsNotAnExecutableFile) {
    const auto second = linkShell("second");
    // The blocker sits in the first PATH folder, so each kind of blocker is met before the real
    // tool in second.
    const auto blocker = root_ / "first" / "kalvento";

    const std::pair<const char*, void (*)(const fs::path&)> blockers[] = {
        {"file without execute permission",
         [](const fs::path& p) {
             std::ofstream(p) << "#!/bin/sh\necho wrong tool\n";
             fs::permissions(p, fs::perms(0644));
         }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"executable directory",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0755));
         }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/no/such/kalvento", p); }},
    };
    for (const auto& [what, make] : blockers) {
        // The folder is emptied and made again each round, since a directory and a file cannot
        // both be named kalvento.
        fs::remove_all(root_ / "first");
        folder("first");
        make(blocker);
        setPath((root_ / "first").string() + ":" + second.parent_path().string());
        EXPECT_EQ(argumentZero(), second.string()) << what;
    }
}

// A job works in the chosen file's folder: a kalvento planted there must never run.
TEST_F(ToolRunner, EmptyAndRelativeEntriesAreNeverSearched) {
    writeTool("here", "echo planted");
    writeTool("here/sub", "echo planted");
    const std::string other = linkShell("other").parent_path().string();
    fs::current_path(root_ / "here");
    const std::string none = (root_ / "none").string();

    // Each PATH value is paired with what findOnPath must return, or nullopt. Empty entries and
    // relative ones such as ., ./sub, sub and ../here would each reach a planted tool from the
    // working directory here, so only the absolute folder other may win.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {":", std::nullopt},
        {":" + other, other + "/kalvento"},
        {other + ":", other + "/kalvento"},
        {none + "::" + other, other + "/kalvento"},
        {".", std::nullopt},
        {"./sub", std::nullopt},
        {"sub:" + other, other + "/kalvento"},
        {"../here", std::nullopt},
    };
    for (const auto& [path, winner] : cases)
        EXPECT_EQ(findOnPath("kalvento", path.c_str()), winner) << "PATH \"" << path << "\"";

    // The same rule is checked through runTool: the only absolute entry in this PATH is missing,
    // so the run must fail even though ./kalvento and sub/kalvento exist.
    setPath(none + ":.:sub:");
    try {
        runTool({"kalvento"});
        ADD_FAILURE() << "a tool from the working directory ran";
    } catch (const ToolError& error) {
        EXPECT_STREQ(error.what(), "kalvento: not found in any folder of PATH");
    }
}

TEST_F(ToolRunner, UnsetPathFindsNothing) {
    // The tool is planted in the working directory, so any search of that directory while PATH is
    // unset would find it.
    linkShell("here");
    fs::current_path(root_ / "here");
    harness::PathGuard::unset();

    // nullptr stands for an unset PATH. It finds nothing, and runTool gives it a message of its
    // own, different from a search that finds nothing.
    EXPECT_EQ(findOnPath("kalvento", nullptr), std::nullopt);
    try {
        runTool({"kalvento", "--mode", "genkey"});
        ADD_FAILURE() << "the tool ran without PATH";
    } catch (const ToolError& error) {
        EXPECT_STREQ(error.what(), "kalvento: not found: PATH is not set");
    }
}

TEST_F(ToolRunner, MissingToolNamesTheCause) {
    // One folder exists but is empty and the other does not exist; neither stops the search, and
    // both end in the plain not-found message.
    setPath(folder("empty").string() + ":" + (root_ / "none").string());
    try {
        runTool({"kalvento", "--mode", "genkey"});
        ADD_FAILURE() << "a missing tool ran";
    } catch (const ToolError& error) {
        EXPECT_STREQ(error.what(), "kalvento: not found in any folder of PATH");
    }
}

TEST_F(ToolRunner, ToolThatCannotBeExecutedGivesTheSystemsReason) {
    const auto tool = folder("bin") / "kalvento";
    // The file is executable but names a missing interpreter, so the search finds it and only the
    // exec fails, with ENOENT. The message must then carry the prefix, the tool's full path and
    // the system's text for that error.
    std::ofstream(tool) << "#!/no/such/interpreter\n";
    fs::permissions(tool, fs::perms(0755));
    setPath(tool.parent_path().string());
    try {
        runTool({"kalvento", "--mode", "genkey"});
        ADD_FAILURE() << "a tool without interpreter ran";
    } catch (const ToolError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("kalvento: cannot be started: ", 0), 0u) << message;
        EXPECT_NE(message.find(tool.string()), std::string::npos) << message;
        EXPECT_NE(message.find(harness::systemText(ENOENT)), std::string::npos) << message;
    }
}

TEST_F(ToolRunner, ArgumentsArriveAsOneItemEachWithoutAShell) {
    // The tool prints each argument in brackets, one per line, so any splitting or shell expansion
    // would show up as extra or changed items.
    writeTool("bin", "for a; do printf '[%s]\\n' \"$a\"; done");
    setPath((root_ / "bin").string());
    const auto result =
        runTool({"kalvento", "--key", "a key with  blanks ", "--iv", "\"double\" 'single'",
                 "--filename", "/tmp/x y/$HOME `id`;|&*", "", "tab\there", "line\nbreak"});
    EXPECT_EQ(result.output, "[--key]\n[a key with  blanks ]\n[--iv]\n[\"double\" 'single']\n"
                             "[--filename]\n[/tmp/x y/$HOME `id`;|&*]\n[]\n[tab\there]\n"
                             "[line\nbreak]\n");
    EXPECT_EQ(result.status, 0);
}

// Our standard input may be a terminal that nobody types into: a tool reading it would
// never end. Here it is a pipe that holds a line and stays open.
TEST_F(ToolRunner, InheritsWorkingDirectoryAndEnvironmentButReadsNothingFromOurInput) {
    writeTool("bin", "pwd -P; printf '%s\\n' \"$KALVENTO_TEST_VALUE\"\n"
                     "if IFS= read -r line; then printf 'read: %s\\n' \"$line\"; "
                     "else echo 'end of input'; fi");
    setPath((root_ / "bin").string());
    // The folder name contains a blank. pwd -P prints the canonical path, which matches the
    // expected text because root_ is canonical.
    fs::current_path(folder("work dir"));
    setenv("KALVENTO_TEST_VALUE", "from the parent", 1);

    int input[2];
    // Close-on-exec keeps the pipe's ends out of the tool, so descriptor 0 is the only way the
    // line could reach it.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(write(input[1], "typed at the terminal\n", 22), 22);
    // Our standard input is swapped for the pipe only around runTool and then restored. The write
    // end stays open until after the run, so a tool reading our input would get the line and never
    // see the input end.
    const int saved_stdin = dup(STDIN_FILENO);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    const auto result = runTool({"kalvento"});
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(input[1]);
    unsetenv("KALVENTO_TEST_VALUE");

    // The text "end of input" shows that the tool read from an input of its own that was already
    // at its end.
    EXPECT_EQ(result.output, (root_ / "work dir").string() + "\nfrom the parent\nend of input\n");
}

TEST_F(ToolRunner, OutputAndErrorInterleaveAsWritten) {
    // The writes alternate between stdout and stderr. The expected text holds only if both streams
    // reach one output in the order written, and the final "tail", which has no newline, is kept
    // as it is.
    writeTool("bin", "for i in 1 2 3; do printf 'out %s\\n' $i; printf 'err %s\\n' $i >&2; done\n"
                     "printf 'tail' >&2");
    setPath((root_ / "bin").string());
    EXPECT_EQ(runTool({"kalvento"}).output, "out 1\nerr 1\nout 2\nerr 2\nout 3\nerr 3\ntail");
}

TEST_F(ToolRunner, StatusAndStoppingSignalAreReportedAndANonZeroExitIsNoError) {
    struct Case {
        std::string body;
        int status;
        int signal;
        std::string output;
    };
    // exit 137 gives status 137 with signal 0, while a real SIGKILL also gives status 128 + 9 =
    // 137 but signal 9, so only the signal field tells them apart. A nonzero exit returns normally
    // and throws nothing.
    const Case cases[] = {
        {"exit 0", 0, 0, ""},
        {"exit 3", 3, 0, ""},
        {"printf 'bad key\\n'; exit 1", 1, 0, "bad key\n"},
        {"exit 137", 137, 0, ""},
        {"printf 'x'; kill -TERM $$", 128 + SIGTERM, SIGTERM, "x"},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL, ""},
    };
    for (const auto& c : cases) {
        writeTool("bin", c.body);
        setPath((root_ / "bin").string());
        const auto result = runTool({"kalvento"});
        EXPECT_EQ(result.status, c.status) << c.body;
        EXPECT_EQ(result.signal, c.signal) << c.body;
        EXPECT_EQ(result.output, c.output) << c.body;
    }
}

// A parent that ignores SIGCHLD hands that on: the kernel reaps the tool itself, and a tool
// killed before it said anything must not pass for one that succeeded.
TEST_F(ToolRunner, RunWhoseEndCannotBeLearntIsAFailure) {
    writeTool("bin", "printf 'half'; kill -KILL $$");
    setPath((root_ / "bin").string());
    // With SIGCHLD ignored, the kernel reaps the child and runTool's wait fails with ECHILD. The
    // old action is saved here and put back right after the run.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    const auto result = runTool({"kalvento"});
    sigaction(SIGCHLD, &saved, nullptr);

    EXPECT_EQ(result.output, "half");
    // The run still returns the output it read and records the wait failure in waitError;
    // endingFailure turns that into the message.
    EXPECT_EQ(result.waitError, ECHILD);
    EXPECT_EQ(kalvento::endingFailure("kalvento", result),
              "kalvento: how the run ended could not be learnt: " +
                  std::system_category().message(ECHILD));
}

TEST(StoppedBySignal, NamesTheSignal) {
    const std::pair<int, const char*> cases[] = {
        {SIGKILL, "kalvento was stopped by signal 9 (SIGKILL)"},
        {SIGTERM, "kalvento was stopped by signal 15 (SIGTERM)"},
        {SIGXFSZ, "kalvento was stopped by signal 25 (SIGXFSZ)"},
        {1000, "kalvento was stopped by signal 1000 (unknown)"},
    };
    // 1000 is no signal: the number is still printed, with "unknown" in place of a name.
    for (const auto& [signal, line] : cases)
        EXPECT_EQ(kalvento::stoppedBySignal("kalvento", signal), line);
}

// The tool prints to the end and exits: the rest is read and dropped, never left unread.
TEST_F(ToolRunner, KeepsTheFirstEightMebibytesOfFiftyAndCountsTheRest) {
    // This is 50 MiB, 52428800 bytes, of 16-byte lines. yes would run forever, so head stops it at
    // exactly this size.
    constexpr size_t kSize = 50u << 20;
    writeTool("bin", "yes 0123456789abcde | head -c " + std::to_string(kSize));
    setPath((root_ / "bin").string());
    const auto result = runTool({"kalvento"});
    EXPECT_EQ(result.status, 0);

    // 44040192 is the 52428800 bytes printed minus the bytes kept, so this test holds only when
    // kKeptOutputBytes is 8388608, which is 8 MiB.
    const std::string_view note = "\n[44040192 more bytes of output were left out]";
    ASSERT_EQ(result.output.size(), kalvento::kKeptOutputBytes + note.size());
    EXPECT_EQ(std::string_view(result.output).substr(kalvento::kKeptOutputBytes), note);
    const std::string_view line = "0123456789abcde\n";
    size_t first_wrong = std::string::npos;
    // 8388608 is a multiple of the 16-byte line, so every kept line must be whole; the offset of
    // the first line that differs, if any, is reported.
    for (size_t at = 0; at < kalvento::kKeptOutputBytes; at += line.size())
        if (std::string_view(result.output).substr(at, line.size()) != line) {
            first_wrong = at;
            break;
        }
    EXPECT_EQ(first_wrong, std::string::npos);
}

TEST_F(ToolRunner, OutputUpToTheLimitIsWholeAndTheRestIsOneLine) {
    struct Case {
        size_t printed;
        size_t keep;
        std::string output;
    };
    // keep is runTool's second argument. 17 bytes with 16 kept leaves 1 out, 100000 with 10 kept
    // leaves 99990 out, and a limit of 0 leaves only the note. Output at or below the limit gets
    // no note.
    const Case cases[] = {
        {0, 16, ""},
        {16, 16, std::string(16, 'a')},
        {17, 16, std::string(16, 'a') + "\n[1 more bytes of output were left out]"},
        {100000, 10, std::string(10, 'a') + "\n[99990 more bytes of output were left out]"},
        {5, 0, "\n[5 more bytes of output were left out]"},
    };
    for (const auto& c : cases) {
        // head on /dev/zero followed by tr yields exactly PRINTED letters a with no newline.
        writeTool("bin", "head -c " + std::to_string(c.printed) + " /dev/zero | tr '\\0' a");
        setPath((root_ / "bin").string());
        EXPECT_EQ(runTool({"kalvento"}, c.keep).output, c.output)
            << c.printed << " bytes, " << c.keep << " kept";
    }
}

TEST_F(ToolRunner, NoDescriptorOfOursStaysOpenInTheTool) {
    // Descriptors that a careless child would inherit: no close-on-exec on any of them.
    const int plain = open("/dev/null", O_RDONLY);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The descriptor is copied to 200 so that one far above the low numbers must also be kept out
    // of the tool, not only the next few.
    const int high = dup2(plain, 200);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(high, 200);

    // ls inherits what the fake holds; its own listing adds the one that it reads.
    writeTool("bin", "exec ls /proc/self/fd");
    setPath((root_ / "bin").string());
    const auto result = runTool({"kalvento"});
    for (const int fd : {plain, pipe_ends[0], pipe_ends[1], high})
        close(fd);

    // 0, 1 and 2 are the tool's own standard streams and 3 is the directory that ls opens to list;
    // any descriptor of ours would add another number.
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST_F(ToolRunner, RunsOnTwoThreadsAtOnceIndependently) {
    // Each run prints its own argument 200000 times, so the two outputs are large enough that a
    // shared pipe or buffer would mix them.
    writeTool("bin", "yes \"$1\" | head -n 200000");
    setPath((root_ / "bin").string());

    std::string outputs[2];
    std::thread threads[2];
    const char* const letters[2] = {"A", "B"};
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] { outputs[t] = runTool({"kalvento", letters[t]}).output; });
    for (auto& thread : threads)
        thread.join();

    for (int t = 0; t < 2; ++t) {
        const std::string expected_line = std::string(letters[t]) + "\n";
        // Each output must be 200000 lines of two bytes, 400000 bytes, containing only its own
        // letter.
        EXPECT_EQ(outputs[t].size(), 200000 * expected_line.size()) << letters[t];
        EXPECT_EQ(std::count(outputs[t].begin(), outputs[t].end(), letters[t][0]), 200000)
            << letters[t];
    }
}

} // namespace
