#include "tool_runner.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kalvento {

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

bool isExecutableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* search_path = getenv("PATH");
    if (auto found = findOnPath(name, search_path))
        return *found;
    if (search_path == nullptr)
        throw ToolError(name + ": not found: PATH is not set");
    throw ToolError(name + ": not found in any folder of PATH");
}

} // namespace

std::optional<std::string> findOnPath(std::string_view name, const char* search_path) {
    if (search_path == nullptr)
        return std::nullopt;
    std::string_view rest = search_path;
    for (;;) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        if (folder.starts_with('/')) {
            std::string candidate(folder);
            if (candidate.back() != '/')
                candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

ToolResult runTool(const std::vector<std::string>& args, size_t keep_bytes) {
    if (args.empty())
        throw ToolError("no tool to run");
    const std::string program = resolve(args[0]);
    const auto cannotStart = [&](int error) {
        return ToolError(args[0] + ": cannot be started: " + program + ": " +
                         std::system_category().message(error));
    };

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto it = args.begin() + 1; it != args.end(); ++it)
        argv.push_back(const_cast<char*>(it->c_str()));
    argv.push_back(nullptr);

    // Close-on-exec: a child that another thread starts meanwhile must not keep our write
    // end open, or reading would never end.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw cannotStart(errno);
    UniqueFd read_end{ends[0]};
    UniqueFd write_end{ends[1]};

    SpawnSetup setup;
    // Nobody answers the tool on our standard input: a tool that reads it would wait on
    // the terminal we were started from, and the job would never end.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    // Descriptors that other threads open without close-on-exec must not reach the tool.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The tool starts with no blocked signal and a default SIGPIPE, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &pipe_signal);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    const int error =
        posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0)
        throw cannotStart(error);
    // Only the tool may hold the write end now, so the pipe ends when the tool closes it.
    write_end.reset();

    ToolResult result;
    size_t left_out = 0;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(read_end.get(), chunk, sizeof chunk);
        if (got > 0) {
            const size_t kept =
                std::min(static_cast<size_t>(got), keep_bytes - result.output.size());
            result.output.append(chunk, kept);
            left_out += static_cast<size_t>(got) - kept;
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (left_out > 0)
        result.output += "\n[" + std::to_string(left_out) + " more bytes of output were left out]";
    // After a failed read the closed pipe stops a tool that still writes, so the wait ends.
    read_end.reset();

    int wait_status;
    pid_t waited;
    while ((waited = waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        // SIGCHLD set to be ignored lets the kernel reap the tool itself (ECHILD).
        result.status = -1;
        result.waitError = waited < 0 ? errno : ECHILD;
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
        result.status = 128 + result.signal;
    } else {
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}

std::string stoppedBySignal(std::string_view tool, int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return std::string(tool) + " was stopped by signal " + std::to_string(signal) + " (" +
           (abbreviation ? std::string("SIG") + abbreviation : std::string("unknown")) + ")";
}

std::string endingFailure(std::string_view tool, const ToolResult& result) {
    if (result.signal != 0)
        return stoppedBySignal(tool, result.signal);
    if (result.waitError != 0)
        return std::string(tool) + ": how the run ended could not be learnt: " +
               std::system_category().message(result.waitError);
    return {};
}

} // namespace kalvento
