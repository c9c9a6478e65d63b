// Signal actions and the signal mask through the kernel's own calls, for every signal it
// has. The C library keeps 32 and 33 for itself: its wrappers refuse them or silently drop
// them from a set, yet any process of the same user can send them.
#pragma once

#include <signal.h>

#include <cstdint>

namespace kalvento::tool::signals {

// The kernel's real-time signals, the two that the C library keeps included.
constexpr int kFirstRealTime = __SIGRTMIN;
constexpr int kLastRealTime = __SIGRTMAX;

// A set of signals as the kernel takes it: bit SIG-1 for signal SIG.
using Mask = std::uint64_t;
static_assert(kLastRealTime <= 64, "a signal that does not fit the kernel's mask word");

constexpr Mask bit(int sig) {
    return Mask{1} << (sig - 1);
}

// Not async-signal-safe: the first call learns from the C library how the kernel gets back
// from a handler. Runs HANDLER on SIG, with the signals of HELD blocked meanwhile.
void setHandler(int sig, void (*handler)(int), Mask held);

// The rest may be called from a handler.
bool isIgnored(int sig);
void setDefault(int sig);
void setIgnored(int sig);
// Each returns the mask as it was.
Mask block(Mask set);
Mask unblock(Mask set);
void setMask(Mask set);
// To this thread, so that an unblocked signal is delivered before the call returns.
void sendToSelf(int sig);

} // namespace kalvento::tool::signals
