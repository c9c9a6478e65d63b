#include "workers.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace kalvento::workers {

namespace {

struct Worker {
    explicit Worker(std::function<void()> body)
        : thread([this, body = std::move(body)]() mutable {
              body();
              // Whatever the body holds is released before the worker counts as done.
              body = nullptr;
              done = true;
          }) {}

    std::atomic_bool done{false};
    std::thread thread;
};

std::mutex mutex;
// A list: a worker's address must stay put while its thread runs.
std::list<Worker> registry;

} // namespace

void start(std::function<void()> body) {
    std::lock_guard lock(mutex);
    // Finished workers are joined here, so a long session does not pile up dead threads.
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->done) {
            it->thread.join();
            it = registry.erase(it);
        } else {
            ++it;
        }
    }
    // The node is allocated before the thread starts; if the thread cannot be created
    // the node goes away again and nothing is registered.
    registry.emplace_back(std::move(body));
}

void joinAll() {
    for (;;) {
        std::list<Worker> batch;
        {
            std::lock_guard lock(mutex);
            if (registry.empty())
                return;
            batch.splice(batch.end(), registry);
        }
        for (auto& worker : batch)
            worker.thread.join();
    }
}

} // namespace kalvento::workers
