// Worker threads of the jobs, joined when the program ends. No GTK here.
#pragma once

#include <functional>

namespace kalvento::workers {

// Starts BODY on a new thread and registers it. Throws std::system_error when the
// thread cannot be created; nothing is registered then.
void start(std::function<void()> body);

// Waits for every registered worker, including ones started while waiting.
void joinAll();

} // namespace kalvento::workers
