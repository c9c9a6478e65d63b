// The built kalvento program, run as the application runs it: no shell, standard output
// and standard error on one pipe.
#include <gtest/gtest.h>

#include "files.hpp"
#include "signal_actions.hpp"
#include "unprivileged.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using harness::patterned;
using harness::readFile;
using harness::writeFile;

namespace fs = std::filesystem;
namespace signals = kalvento::tool::signals;
using Args = std::vector<std::string>;

constexpr std::size_t kHeader = 44;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTag = 16;
constexpr std::size_t kSealedChunk = kChunk + kTag;

const std::string kKey = "KeyThatMustNotLeak-42";
const std::string kIv = "IvMustNotLeak-16";

struct Child {
    pid_t pid = -1;
    int output = -1;          // read end of the pipe that has both output streams
    std::optional<int> ended; // its status, when it was already waited for
};

// Where a held run stops, as by a debugger, and stays, however long the test takes, until
// release().
enum class Stop {
    None,
    // At its first write to a file other than the standard streams: by then it has read
    // its command line and created its temporary output.
    FirstWrite,
    // As it moves its finished output into place.
    Publish,
};

// How a test starts the tool, beyond the plain way.
struct Launch {
    rlim_t fileSizeLimit = RLIM_INFINITY;
    Stop held = Stop::None;
    // Signals it starts with ignored, as under nohup.
    std::vector<int> ignored{};
    // Takes its standard output instead of the pipe, which then gets the errors only.
    const char* standardOutput = nullptr;
    // Core dumps allowed up to the hard limit, instead of off.
    bool coreDumps = false;
    // Where the tests run as root, the tool runs as a user without privileges; it must be
    // able to reach PROGRAM then (see ToolCli::toolCopy).
    bool unprivileged = false;
    const char* program = KALVENTO_TOOL;
};

// Why runs cannot be held here, if they cannot: they are traced, and tracing may be
// forbidden (Yama ptrace_scope 3, a seccomp filter).
std::optional<std::string> tracingRefused() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : errno);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return "no process to try tracing on";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return std::nullopt;
        return std::string("tracing is not allowed here (PTRACE_TRACEME: ") +
               (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status))
                                  : std::string("ended by ") + strsignal(WTERMSIG(status))) +
               "), and held runs are traced";
    }();
    return why;
}

// ptrace() takes its data as a pointer, even a signal number or flags.
void* asData(long value) {
    return reinterpret_cast<void*>(value);
}

// Where the traced tool stopped: at the entry of a system call, or as a signal reached it.
struct TraceStop {
    int sig = 0;    // the signal, or 0 at a system call
    long call = -1; // the system call entered
    unsigned long long firstArgument = 0;
};

// Lets the traced tool go, with PASS delivered first, until WANTED accepts a stop; the
// signals it does not want go on to the tool. False, with its status kept, if it ended.
bool runTo(Child& child, const std::function<bool(const TraceStop&)>& wanted, int pass = 0) {
    for (;;) {
        int status = 0;
        ::ptrace(PTRACE_SYSCALL, child.pid, nullptr, asData(pass));
        if (::waitpid(child.pid, &status, 0) != child.pid || !WIFSTOPPED(status)) {
            child.ended = status;
            return false;
        }
        TraceStop stop;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            stop.sig = WSTOPSIG(status);
        } else {
            __ptrace_syscall_info info{};
            pass = 0;
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, child.pid, sizeof info, &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY)
                continue;
            stop.call = static_cast<long>(info.entry.nr);
            stop.firstArgument = info.entry.args[0];
        }
        if (wanted(stop))
            return true;
        pass = stop.sig;
    }
}

// Runs the traced tool up to the stop that Launch::held names.
void hold(Child& child, Stop where) {
    int status = 0;
    // The first stop is the exec itself.
    if (::waitpid(child.pid, &status, 0) != child.pid || !WIFSTOPPED(status)) {
        ADD_FAILURE() << "the tool did not start under the trace";
        child.ended = status;
        return;
    }
    ::ptrace(PTRACE_SETOPTIONS, child.pid, nullptr,
             asData(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    const bool reached = runTo(child, [where](const TraceStop& stop) {
        if (where == Stop::FirstWrite)
            return stop.call == SYS_write && stop.firstArgument > STDERR_FILENO;
        return stop.call == SYS_renameat2;
    });
    if (!reached)
        ADD_FAILURE() << "the tool ended before it got to the stop";
}

// Sends SIG to a held tool and stops it again where the signal reaches it, before its
// handler has run.
void stopAtDelivery(Child& child, int sig) {
    ::kill(child.pid, sig);
    if (!runTo(child, [sig](const TraceStop& stop) { return stop.sig == sig; }))
        ADD_FAILURE() << "the tool ended before the signal reached it";
}

// Lets a held tool go on, with the signal DELIVER if it was stopped where one reached it.
// A signal sent while it was held meets it on its way back from the system call it was
// stopped in, before it can do anything else.
void release(const Child& child, int deliver = 0) {
    if (!child.ended) {
        EXPECT_EQ(::ptrace(PTRACE_DETACH, child.pid, nullptr, asData(deliver)), 0);
    }
}

Child start(const Args& args, const Launch& launch = {}) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int output =
        launch.standardOutput ? ::open(launch.standardOutput, O_WRONLY | O_CLOEXEC) : ends[1];
    EXPECT_GE(output, 0) << launch.standardOutput;
    std::vector<char*> argv{const_cast<char*>(launch.program)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);

    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::dup2(output, STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        // The tool meets every signal with its default action, however the tests were
        // started (32 and 33 too, where the tool's own calls reach them); and a test that
        // makes it dump core leaves no core file.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig <= signals::kLastRealTime; ++sig)
            signals::setDefault(sig);
        for (int sig : launch.ignored)
            signals::setIgnored(sig);
        rlimit core{0, 0};
        if (launch.coreDumps && ::getrlimit(RLIMIT_CORE, &core) == 0)
            core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
        if (launch.fileSizeLimit != RLIM_INFINITY) {
            const rlimit fileSize{launch.fileSizeLimit, launch.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        if (launch.unprivileged && !harness::dropPrivileges())
            ::_exit(127);
        if (launch.held != Stop::None)
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(launch.program, argv.data(), environ);
        ::_exit(127);
    }
    EXPECT_GT(child.pid, 0);
    ::close(ends[1]);
    if (launch.standardOutput)
        ::close(output);
    child.output = ends[0];
    if (launch.held != Stop::None)
        hold(child, launch.held);
    return child;
}

struct Outcome {
    int status = -1; // as from waitpid
    std::string output;

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool failed() const { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }
    // The one line of a failure, without its line feed; empty unless there is exactly one.
    std::string line() const {
        const std::size_t end = output.find('\n');
        return end != std::string::npos && end + 1 == output.size() && end > 0
                   ? output.substr(0, end)
                   : std::string();
    }
};

Outcome finish(const Child& child, const Args& args) {
    Outcome outcome;
    char buf[4096];
    for (ssize_t n; (n = ::read(child.output, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child.output);
    if (child.ended)
        outcome.status = *child.ended;
    else
        ::waitpid(child.pid, &outcome.status, 0);
    // Whatever happened, the key and the IV passed must not come back.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--key" || args[i] == "--iv") {
            EXPECT_EQ(outcome.output.find(args[i + 1]), std::string::npos) << outcome.output;
        }
    }
    return outcome;
}

Outcome run(const Args& args) {
    return finish(start(args), args);
}

// LENGTH letters and digits and a line feed.
bool generatedShape(const std::string& output, std::size_t length) {
    return output.size() == length + 1 && output.back() == '\n' &&
           std::all_of(output.begin(), output.end() - 1, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

TEST(ToolCliGenerate, KeysAndIvsAreFreshLettersAndDigits) {
    struct Row {
        const char* mode;
        std::size_t length;
    };
    const Row rows[] = {{"genkey", 32}, {"geniv", 16}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const Outcome first = run({"--mode", row.mode});
        const Outcome second = run({"--mode", row.mode});
        EXPECT_TRUE(first.succeeded() && second.succeeded());
        EXPECT_TRUE(generatedShape(first.output, row.length)) << first.output;
        EXPECT_TRUE(generatedShape(second.output, row.length)) << second.output;
        EXPECT_NE(first.output, second.output);
    }
}

class ToolCli : public ::testing::Test {
  protected:
    fs::path at(const std::string& name) const { return dir_ / name; }
    // A copy of the tool in the test's folder, which a user without privileges can reach
    // where the build folder is private to its owner.
    std::string toolCopy() const {
        fs::create_directory(at("bin"));
        fs::copy_file(KALVENTO_TOOL, at("bin/kalvento"));
        fs::permissions(at("bin/kalvento"), fs::perms(0755));
        return at("bin/kalvento");
    }
    void clear() const {
        for (const auto& entry : fs::directory_iterator(dir_))
            fs::remove_all(entry.path());
    }
    // Empties the folder and leaves in it the input of MODE made from PLAIN: "data" to
    // encrypt, or "data.enc" sealed from it to decrypt. Returns the input's name.
    std::string freshInput(const std::string& mode, const std::string& plain) {
        clear();
        if (mode == "crypt") {
            writeFile(at("data"), plain);
            return "data";
        }
        sealed("data", plain);
        return "data.enc";
    }
    std::set<std::string> names() const { return harness::names(dir_); }

    static Outcome crypt(const fs::path& path, const std::string& key = kKey,
                         const std::string& iv = kIv) {
        return run({"--mode", "crypt", "--key", key, "--iv", iv, "--filename", path.string()});
    }
    static Outcome decrypt(const fs::path& path, const std::string& key = kKey,
                           const std::string& iv = kIv) {
        return run({"--mode", "decrypt", "--key", key, "--iv", iv, "--filename", path.string()});
    }

    // PLAIN encrypted as NAME.enc, the plaintext file removed.
    std::string sealed(const std::string& name, const std::string& plain) {
        writeFile(at(name), plain);
        EXPECT_TRUE(crypt(at(name)).succeeded());
        fs::remove(at(name));
        return readFile(at(name + ".enc"));
    }

    harness::TempDir temp_;
    const fs::path dir_{temp_.path()};
};

// Tests that hold a run, where tracing is allowed.
class ToolCliHeld : public ToolCli {
  protected:
    void SetUp() override {
        if (const auto why = tracingRefused())
            GTEST_SKIP() << *why;
    }

    Args command(const std::string& mode, const std::string& input) const {
        return {"--mode", mode, "--key", kKey, "--iv", kIv, "--filename", at(input).string()};
    }
    static std::string target(const std::string& mode) {
        return mode == "crypt" ? "data.enc" : "data";
    }

    // SIG, sent while a run of MODE is held with its temporary file made, ends the run by
    // that signal, and the file is gone.
    void expectInterruptionLeavesNothing(const std::string& mode, int sig) {
        SCOPED_TRACE(mode + ", " + strsignal(sig));
        const std::string input = freshInput(mode, patterned(1000));
        const Args args = command(mode, input);
        const Child child = start(args, {.held = Stop::FirstWrite});
        EXPECT_EQ(names().size(), 2u) << "no temporary file";

        ::kill(child.pid, sig);
        release(child);
        const Outcome outcome = finish(child, args);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == sig);
        EXPECT_FALSE(WCOREDUMP(outcome.status));
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(names(), std::set<std::string>{input});
    }

    struct Unending {
        const char* what;
        Stop held;
        int sig;
        bool ignoredByCaller;
    };
    // The signal that ROW names, sent to a held run of MODE, does not keep it from its
    // result.
    void expectRunGoesOn(const std::string& mode, const Unending& row) {
        SCOPED_TRACE(mode + ", " + strsignal(row.sig) + " " + row.what);
        const std::string input = freshInput(mode, patterned(1000));
        const Args args = command(mode, input);
        std::vector<int> ignored;
        if (row.ignoredByCaller)
            ignored.push_back(row.sig);
        const Child child = start(args, {.held = row.held, .ignored = ignored});
        ::kill(child.pid, row.sig);
        release(child);

        const Outcome outcome = finish(child, args);
        EXPECT_TRUE(outcome.succeeded());
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(names(), (std::set<std::string>{input, target(mode)}));
    }
};

TEST_F(ToolCli, RoundTripKeepsEveryByte) {
    struct Row {
        std::size_t size;
        std::size_t encrypted; // header, data, and a tag per chunk; a whole number of
                               // chunks ends with an empty one
    };
    const Row rows[] = {
        {0, 60},        {1, 61},        {15, 75},
        {16, 76},       {17, 77},       {65535, 65595},
        {65536, 65612}, {65537, 65613}, {(1 << 20) + 1, 1048893},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        clear();
        const std::string plain = patterned(row.size);
        writeFile(at("data"), plain);

        const Outcome sealing = crypt(at("data"));
        EXPECT_TRUE(sealing.succeeded());
        EXPECT_EQ(sealing.output, "");
        EXPECT_TRUE(readFile(at("data")) == plain) << "input changed";
        EXPECT_EQ(fs::file_size(at("data.enc")), row.encrypted);

        fs::rename(at("data"), at("original"));
        const Outcome opening = decrypt(at("data.enc"));
        EXPECT_TRUE(opening.succeeded());
        EXPECT_EQ(opening.output, "");
        EXPECT_TRUE(readFile(at("data")) == plain) << "round trip changed the bytes";
        EXPECT_EQ(names(), (std::set<std::string>{"data", "data.enc", "original"}));
    }
}

TEST_F(ToolCli, SameFileEncryptedTwiceDiffers) {
    const std::string first = sealed("data", patterned(1000));
    fs::rename(at("data.enc"), at("first.enc"));
    const std::string second = sealed("data", patterned(1000));
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
}

TEST_F(ToolCli, DamagedFilesAndWrongKeysAreRefusedAndNothingIsWritten) {
    // Three full chunks and a short last one.
    const std::string good = sealed("data", patterned(3 * kChunk + 100));
    const std::size_t chunk1 = kHeader + kSealedChunk;
    const std::size_t last = kHeader + 3 * kSealedChunk;
    ASSERT_EQ(good.size(), last + 100 + kTag);
    const auto flip = [](std::size_t i) { return [i](std::string& s) { s[i] ^= 0x01; }; };
    const auto cut = [](std::size_t n) { return [n](std::string& s) { s.resize(n); }; };
    const auto keep = [](std::string&) {};

    const std::string refused = "wrong key or IV, or the file is damaged";
    const std::string notOurs = "not a file encrypted by kalvento";
    struct Row {
        const char* what;
        std::function<void(std::string&)> change;
        std::string key, iv, message;
    };
    const Row rows[] = {
        {"wrong key", keep, kKey + "x", kIv, refused},
        {"wrong IV", keep, kKey, "IvMustNotLeak-17", refused},
        {"magic", flip(0), kKey, kIv, notOurs},
        {"version", flip(8), kKey, kIv, notOurs},
        {"scrypt N", flip(9), kKey, kIv, refused},
        // Within the bounds on memory and work, but N >= 2^(16 r), which scrypt forbids.
        {"scrypt r = 1 with N = 2^16",
         [](std::string& s) {
             s[9] = 16;
             s[10] = 1;
         },
         kKey, kIv, refused},
        {"salt", flip(12), kKey, kIv, refused},
        {"check value", flip(kHeader - 1), kKey, kIv, refused},
        {"body of the first chunk", flip(kHeader), kKey, kIv, refused},
        {"body of the last chunk", flip(last + 50), kKey, kIv, refused},
        {"tag of a full chunk", flip(chunk1 + kChunk), kKey, kIv, refused},
        {"tag of the last chunk", flip(good.size() - 1), kKey, kIv, refused},
        {"empty file", cut(0), kKey, kIv, notOurs},
        {"cut inside the header", cut(20), kKey, kIv, refused},
        {"cut after the header", cut(kHeader), kKey, kIv, refused},
        {"cut inside a chunk", cut(chunk1 + 1000), kKey, kIv, refused},
        {"cut at a chunk boundary", cut(last), kKey, kIv, refused},
        {"one byte short", cut(good.size() - 1), kKey, kIv, refused},
        {"one byte appended", [](std::string& s) { s += 'x'; }, kKey, kIv, refused},
        {"a chunk appended", [&](std::string& s) { s += good.substr(chunk1, kSealedChunk); }, kKey,
         kIv, refused},
        {"chunks swapped",
         [&](std::string& s) {
             s.replace(kHeader, kSealedChunk, good, chunk1, kSealedChunk);
             s.replace(chunk1, kSealedChunk, good, kHeader, kSealedChunk);
         },
         kKey, kIv, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes = good;
        row.change(bytes);
        writeFile(at("data.enc"), bytes);

        const Outcome outcome = decrypt(at("data.enc"), row.key, row.iv);
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(), row.message + ": " + at("data.enc").string()) << outcome.output;
        EXPECT_EQ(names(), std::set<std::string>{"data.enc"});
        EXPECT_TRUE(readFile(at("data.enc")) == bytes) << "input changed";
    }
}

TEST_F(ToolCli, ExistingOutputIsRefusedAndLeftAlone) {
    struct Row {
        const char* mode;
        bool link; // a dangling symbolic link, else a file
    };
    const Row rows[] = {{"crypt", false}, {"crypt", true}, {"decrypt", false}, {"decrypt", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + (row.link ? " over a link" : " over a file"));
        const bool crypting = std::string(row.mode) == "crypt";
        const fs::path input = at(freshInput(row.mode, "plain"));
        const fs::path target = at(crypting ? "data.enc" : "data");
        if (row.link)
            fs::create_symlink("nowhere", target);
        else
            writeFile(target, "precious");
        const std::set<std::string> before = names();

        const Outcome outcome =
            run({"--mode", row.mode, "--key", kKey, "--iv", kIv, "--filename", input.string()});
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(), target.string() + " already exists; it was left as it is");
        EXPECT_EQ(names(), before);
        if (row.link) {
            EXPECT_EQ(fs::read_symlink(target), "nowhere");
        } else {
            EXPECT_EQ(readFile(target), "precious");
        }
    }
}

TEST_F(ToolCli, UnreadableInputIsReported) {
    struct Row {
        const char* mode;
        const char* name;
        std::string reason;
    };
    const Row rows[] = {
        {"crypt", "absent", harness::systemText(ENOENT)},
        {"decrypt", "absent.enc", harness::systemText(ENOENT)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = run(
            {"--mode", row.mode, "--key", kKey, "--iv", kIv, "--filename", at(row.name).string()});
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(), "cannot read " + at(row.name).string() + ": " + row.reason);
        EXPECT_TRUE(names().empty());
    }
}

TEST_F(ToolCli, InputsThatAreNoRegularFilesAreRefused) {
    // A pipe that nobody writes to, which must not hold the tool.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    // /dev/null rather than /dev/zero: should the tool take it, the test ends, and the
    // disk stays as it is.
    fs::create_symlink("/dev/null", at("device"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = at("socket").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    const std::set<std::string> before = names();
    for (const char* name : {"pipe", "folder", "device", "socket"}) {
        for (const char* mode : {"crypt", "decrypt"}) {
            SCOPED_TRACE(std::string(mode) + " " + name);
            const Outcome outcome =
                run({"--mode", mode, "--key", kKey, "--iv", kIv, "--filename", at(name).string()});
            EXPECT_TRUE(outcome.failed());
            EXPECT_EQ(outcome.line(), "not a regular file: " + at(name).string());
            EXPECT_EQ(names(), before);
        }
    }
}

TEST_F(ToolCli, ControlCharactersInNamesAreEscapedInTheOneLine) {
    const std::string dir = dir_.string();
    struct Row {
        const char* mode;
        std::string name;
        std::function<void(const fs::path&)> make; // the input, if any
        std::string line;
    };
    const Row rows[] = {
        {"crypt", "line\nfeed", [](const fs::path&) {},
         "cannot read " + dir + "/line\\nfeed: " + harness::systemText(ENOENT)},
        {"crypt", "red\x1b[31m", [](const fs::path& p) { fs::create_directory(p); },
         "not a regular file: " + dir + "/red\\x1b[31m"},
        {"decrypt", "tab\tcut.enc", [](const fs::path& p) { writeFile(p, "KALVENTO\x01"); },
         "wrong key or IV, or the file is damaged: " + dir + "/tab\\tcut.enc"},
        {"crypt", "cr\rtaken",
         [](const fs::path& p) {
             writeFile(p, "plain");
             writeFile(p.string() + ".enc", "precious");
         },
         dir + "/cr\\rtaken.enc already exists; it was left as it is"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        clear();
        row.make(at(row.name));
        const Outcome outcome = run(
            {"--mode", row.mode, "--key", kKey, "--iv", kIv, "--filename", at(row.name).string()});
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(), row.line) << outcome.output;
    }
}

// /proc refuses new files even to root, which ignores permission bits.
TEST_F(ToolCli, InputInAFolderNobodyCanWriteTo) {
    if (::access("/proc/version", R_OK) != 0)
        GTEST_SKIP() << "no /proc here";
    const Outcome outcome = crypt("/proc/version");
    EXPECT_TRUE(outcome.failed());
    EXPECT_EQ(outcome.line().rfind("cannot write /proc/version.enc: ", 0), 0u) << outcome.output;
    EXPECT_FALSE(fs::exists("/proc/version.enc"));
}

// Root ignores permission bits, so the tool runs as a user without them, from a copy that
// this user can reach wherever the build is.
TEST_F(ToolCli, InputInAFolderWithoutWritePermission) {
    fs::create_directory(at("locked"));
    writeFile(at("locked/data"), "plain");
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const harness::ChildOutcome child =
        harness::runUnprivileged(dir_, {toolCopy(), "--mode", "crypt", "--key", kKey, "--iv", kIv,
                                        "--filename", at("locked/data")});
    fs::permissions(at("locked"), fs::perms::owner_all);
    const Outcome outcome{child.status, child.output};
    EXPECT_TRUE(outcome.failed());
    EXPECT_EQ(outcome.line(), "cannot write " + at("locked/data.enc").string() + ": " +
                                  harness::systemText(EACCES));
    EXPECT_EQ(readFile(at("locked/data")), "plain");
    EXPECT_EQ(fs::directory_iterator(at("locked"))->path().filename(), "data");
}

TEST_F(ToolCli, RefusedCommandLinesPrintOneLineAndNoSecret) {
    writeFile(at("data"), "plain");
    const std::string file = at("data").string();
    const std::string shortKey = "ShortSecretKey1"; // 15 bytes
    const std::string longIv = "IvMustNotLeak-123";
    struct Row {
        Args args;
        std::string start;
        std::string secret;
    };
    const Row rows[] = {
        {{}, "option --mode is missing; usage: kalvento ", ""},
        {{"--mode", "crypt", "--key", shortKey, "--iv", kIv, "--filename", file},
         "the key must be at least 16 bytes long",
         shortKey},
        {{"--mode", "crypt", "--key", kKey, "--iv", longIv, "--filename", file},
         "the IV must be exactly 16 bytes long",
         longIv},
        // The key given without its option: the tool cannot know it is a key.
        {{"--mode", "crypt", kKey, "--iv", kIv, "--filename", file},
         "unknown option or stray argument; usage: kalvento ",
         kKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.start);
        const Outcome outcome = run(row.args);
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line().rfind(row.start, 0), 0u) << outcome.output;
        if (!row.secret.empty()) {
            EXPECT_EQ(outcome.output.find(row.secret), std::string::npos) << outcome.output;
        }
        EXPECT_EQ(names(), std::set<std::string>{"data"});
    }
}

TEST_F(ToolCliHeld, CommandLineStopsShowingTheKeyAndIvOnceRead) {
    for (const char* mode : {"crypt", "decrypt"}) {
        SCOPED_TRACE(mode);
        const std::string input = at(freshInput(mode, patterned(1000))).string();
        const Args args{"--mode", mode, "--key", kKey, "--iv", kIv, "--filename", input};
        const Child child = start(args, {.held = Stop::FirstWrite});

        // Held at its first write, the tool has read its command line: what shows now
        // shows for the rest of the run.
        const std::string shown = readFile("/proc/" + std::to_string(child.pid) + "/cmdline");
        EXPECT_NE(shown.find(std::string("--mode") + '\0' + mode + '\0'), std::string::npos)
            << shown;
        EXPECT_NE(shown.find(input), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kIv), std::string::npos) << shown;

        release(child);
        EXPECT_TRUE(finish(child, args).succeeded());
    }
}

TEST_F(ToolCliHeld, InterruptedRunLeavesNoFileBehind) {
    // SIGUSR1 and SIGXCPU (a CPU time limit) stand for every other signal that ends a
    // process; the fault signals come from another process here (kill -SEGV).
    for (const std::string mode : {"crypt", "decrypt"}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU, SIGSEGV, SIGABRT,
                        SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP})
            expectInterruptionLeavesNothing(mode, sig);
    }
}

TEST_F(ToolCliHeld, SignalsTheCLibraryKeepsForItself) {
    // 32 and 33, below SIGRTMIN: the C library neither catches them nor lets a program set
    // them, yet any process of the same user can send them.
    if (!signals::kReservedHandled)
        GTEST_SKIP() << "this build leaves signals 32 and 33 to the C library";
    for (const std::string mode : {"crypt", "decrypt"}) {
        expectInterruptionLeavesNothing(mode, 32);
        expectInterruptionLeavesNothing(mode, 33);
        expectRunGoesOn(mode, {"ignored by the caller", Stop::FirstWrite, 33, true});
    }
}

TEST_F(ToolCliHeld, ASecondSignalWaitsUntilTheFileIsGone) {
    // Ctrl-C pressed twice, or a kill in a loop: the second copy comes as the first one
    // reaches the tool, or while its handler removes the file.
    for (const std::string mode : {"crypt", "decrypt"}) {
        for (int sig : {SIGINT, SIGTERM}) {
            for (bool inRemoval : {false, true}) {
                SCOPED_TRACE(mode + ", " + strsignal(sig) +
                             (inRemoval ? ", in the removal" : ", at the delivery"));
                const std::string input = freshInput(mode, patterned(1000));
                const Args args = command(mode, input);
                Child child = start(args, {.held = Stop::FirstWrite});
                stopAtDelivery(child, sig);
                int deliver = sig;
                if (inRemoval) {
                    const auto removal = [](const TraceStop& stop) {
                        return stop.call == SYS_unlinkat;
                    };
                    EXPECT_TRUE(runTo(child, removal, sig)) << "no removal";
                    deliver = 0;
                }
                ::kill(child.pid, sig);
                release(child, deliver);

                const Outcome outcome = finish(child, args);
                EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == sig);
                EXPECT_EQ(names(), std::set<std::string>{input});
            }
        }
    }
}

TEST_F(ToolCliHeld, SignalsThatDoNotEndTheRun) {
    const Unending rows[] = {
        // Once the output has its name the run is done, and says so.
        {"while the output is published", Stop::Publish, SIGTERM, false},
        // As under nohup, or a shell's background job.
        {"ignored by the caller", Stop::FirstWrite, SIGHUP, true},
        {"ignored by the caller", Stop::FirstWrite, SIGTERM, true},
    };
    for (const std::string mode : {"crypt", "decrypt"}) {
        for (const Unending& row : rows)
            expectRunGoesOn(mode, row);
    }
}

TEST_F(ToolCliHeld, ARunningToolDumpsNoCoreAndHidesItsMemory) {
    // Root may read any process: the tool runs as another user then.
    const std::string input = freshInput("crypt", "plain");
    const std::string tool = toolCopy();
    ASSERT_EQ(harness::handOver(dir_), "");
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    const Args args = command("crypt", input);
    const Child child = start(args, {.held = Stop::FirstWrite,
                                     .coreDumps = true,
                                     .unprivileged = true,
                                     .program = tool.c_str()});

    // The memory of a process that may not be dumped belongs to root, whoever runs it.
    const std::string proc = "/proc/" + std::to_string(child.pid);
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the tool may be dumped, and read by others of its user";
    std::istringstream limits(readFile(proc + "/limits"));
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
    }
    ASSERT_EQ(line.rfind("Max core file size", 0), 0u) << "no core limit in /proc";
    std::istringstream fields(line.substr(std::strlen("Max core file size")));
    std::string soft, hard;
    fields >> soft >> hard;
    // Where the tests may dump no core either, the tool's own limit cannot be told apart.
    if (core.rlim_max != 0) {
        EXPECT_EQ(soft + " " + hard, "0 0") << line;
    }

    release(child);
    EXPECT_TRUE(finish(child, args).succeeded());
}

TEST_F(ToolCli, GeneratedTextThatCannotBeWrittenIsReported) {
    for (const char* mode : {"genkey", "geniv"}) {
        SCOPED_TRACE(mode);
        const Outcome outcome =
            finish(start({"--mode", mode}, {.standardOutput = "/dev/full"}), {});
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(),
                  "cannot write the standard output: " + harness::systemText(ENOSPC));
    }
}

TEST_F(ToolCli, LeasedInputIsReadOnceItsHolderLetsGo) {
    // A file served by Samba with kernel oplocks is under a lease like this one.
    const std::string data = writeFile(at("data"), "plain");
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    sigset_t breaking;
    sigemptyset(&breaking);
    sigaddset(&breaking, SIGIO); // the default signal of a lease break
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::sigprocmask(SIG_BLOCK, &breaking, nullptr);
        const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
        const int err = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
        if (::write(ready[1], &err, sizeof err) != sizeof err || err != 0)
            ::_exit(1);
        siginfo_t info;
        ::sigwaitinfo(&breaking, &info);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    int err = -1;
    const bool told = ::read(ready[0], &err, sizeof err) == sizeof err;
    ::close(ready[0]);
    Outcome outcome;
    if (told && err == 0)
        outcome = crypt(at("data"));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(told);
    if (err != 0)
        GTEST_SKIP() << "no lease could be taken here: " << std::strerror(err);

    EXPECT_TRUE(outcome.succeeded()) << outcome.output;
    EXPECT_EQ(names(), (std::set<std::string>{"data", "data.enc"}));
}

TEST_F(ToolCli, FileSizeLimitFailsTheRunAndLeavesNoFileBehind) {
    // Past the limit the kernel sends SIGXFSZ, which by default ends the process at once.
    const std::string plain = patterned(4 * kChunk);
    for (const char* mode : {"crypt", "decrypt"}) {
        SCOPED_TRACE(mode);
        const bool crypting = std::string(mode) == "crypt";
        const fs::path input = at(freshInput(mode, plain));
        const fs::path target = at(crypting ? "data.enc" : "data");
        const Args args{"--mode", mode, "--key", kKey, "--iv", kIv, "--filename", input.string()};

        const Outcome outcome = finish(start(args, {.fileSizeLimit = kChunk}), args);
        EXPECT_TRUE(outcome.failed());
        EXPECT_EQ(outcome.line(),
                  "cannot write " + target.string() + ": " + harness::systemText(EFBIG));
        EXPECT_EQ(names(), std::set<std::string>{input.filename().string()});
    }
}

} // namespace
