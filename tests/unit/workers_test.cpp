#include "workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace workers = kalvento::workers;

TEST(Workers, JoinAllWaitsForAWorkerStartedWhileJoining) {
    std::atomic_bool first_done{false};
    std::atomic_bool second_done{false};
    workers::start([&] {
        // Late enough that joinAll is already waiting for this one.
        std::this_thread::sleep_for(50ms);
        workers::start([&] {
            std::this_thread::sleep_for(100ms);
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
