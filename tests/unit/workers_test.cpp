#include "workers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace workers = kalvento::workers;

// Waits until thread TID sleeps in the kernel, as a thread blocked in a join does; gives
// up after a minute and fails the test.
void awaitSleeping(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int tries = 0; tries < 60000; ++tries) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        // The state follows the command name, which ends in the last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return;
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "thread " << tid << " never slept";
}

TEST(Workers, JoinAllWaitsForAWorkerStartedWhileJoining) {
    const pid_t joiner = gettid();
    std::atomic_bool first_done{false};
    std::atomic_bool second_done{false};
    workers::start([&] {
        // Only once joinAll is waiting for this one.
        awaitSleeping(joiner);
        workers::start([&] {
            // Not done before joinAll waits.
            awaitSleeping(joiner);
            second_done = true;
        });
        first_done = true;
    });
    workers::joinAll();
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(second_done);
}

TEST(Workers, StartsFromSeveralThreadsAtOnceAndJoinsEveryOne) {
    std::atomic_int runs{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                workers::start([&] { ++runs; });
        });
    for (auto& starter : starters)
        starter.join();
    workers::joinAll();
    EXPECT_EQ(runs, 200);
}

} // namespace
