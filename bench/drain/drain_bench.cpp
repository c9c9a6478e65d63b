// How long the tool runner takes to get through a tool that prints far more than it keeps:
// it reads everything and drops what is past its limit. The reference is a plain loop in
// the same run that reads the same fake's output through a pipe in chunks of the same size
// and drops all of it. Best of RUNS for each, run alternately. It prints the figures and
// never fails because of a time.
//
//   drain_bench [MIB [RUNS]]     defaults: 1024 MiB, 3 runs
#include "files.hpp"
#include "tool_runner.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs TOOL with MIB as its argument and reads its standard output to the end, 4096 bytes
// at a time, keeping nothing. Returns how many bytes came.
size_t plainDrain(const char* tool, const std::string& mib) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    kalvento::UniqueFd read_end{ends[0]};
    kalvento::UniqueFd write_end{ends[1]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(tool), const_cast<char*>(mib.c_str()), nullptr};
    pid_t pid;
    const int error = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s\n", tool);
        std::exit(1);
    }
    write_end.reset();

    size_t total = 0;
    char chunk[4096];
    for (ssize_t got; (got = read(read_end.get(), chunk, sizeof chunk)) != 0;)
        if (got > 0)
            total += static_cast<size_t>(got);
        else if (errno != EINTR)
            break;
    waitpid(pid, nullptr, 0);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    const std::string size = std::to_string(mib);
    const char* tool = KALVENTO_BENCH_FAKE_TOOL;

    double best_runner = 1e30, best_plain = 1e30;
    size_t kept = 0, drained = 0;
    std::string note;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        const kalvento::ToolResult result = kalvento::runTool({tool, size});
        best_runner = std::min(best_runner, secondsSince(start));
        kept = result.output.size();
        note = result.output.substr(result.output.rfind('\n') + 1);

        start = Clock::now();
        drained = plainDrain(tool, size);
        best_plain = std::min(best_plain, secondsSince(start));
    }

    const double gib = static_cast<double>(mib) / 1024.0;
    std::printf("drain benchmark: a tool prints %ld MiB; best of %d runs each\n", mib, runs);
    std::printf("  runTool     %8.3f s  %6.2f GiB/s  kept %zu bytes, ending \"%s\"\n", best_runner,
                gib / best_runner, kept, note.c_str());
    std::printf("  plain read  %8.3f s  %6.2f GiB/s  read %zu bytes, kept none\n", best_plain,
                gib / best_plain, drained);
    std::printf("  runTool / plain read = %.2f\n", best_runner / best_plain);
    std::printf("  peak resident size of this process: %ld KiB\n", harness::peakResidentKib());
    return 0;
}
