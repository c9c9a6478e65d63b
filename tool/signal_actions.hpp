// Signal actions and the signal mask, for every signal that can reach the tool.
//
// Where the kernel's own calls are used, they reach every signal it has. The C library
// keeps 32 and 33 for itself: its wrappers refuse them or silently drop them from a set,
// yet any process of the same user can send them. The kernel's action has a layout of its
// own on each architecture, so its calls are used only where that layout was checked and
// a run was seen to work; elsewhere, or when built with KALVENTO_LIBC_SIGNALS, the C
// library's calls serve every signal it accepts and 32 and 33 are left to it.
#pragma once

#include <signal.h>

#include <climits>

// x86-64 (not its 32-bit-pointer x32 variant), 32-bit x86, arm64 and 32-bit Arm.
#if !defined(KALVENTO_LIBC_SIGNALS) &&                                                             \
    ((defined(__x86_64__) && defined(__LP64__)) || defined(__i386__) || defined(__aarch64__) ||    \
     defined(__arm__))
#define KALVENTO_KERNEL_SIGNALS 1
#endif

namespace kalvento::tool::signals {

#ifdef KALVENTO_KERNEL_SIGNALS
inline constexpr bool kReservedHandled = true;
#else
inline constexpr bool kReservedHandled = false;
#endif

// The kernel's real-time signals, the two that the C library keeps included, and the
// highest signal there is (64 on most architectures, 127 on MIPS).
constexpr int kFirstRealTime = __SIGRTMIN;
constexpr int kLastRealTime = __SIGRTMAX;

// A set of signals as the kernel takes it: bit SIG-1 for signal SIG, in words of the
// kernel's own size, so that it is the kernel's sigset_t on every architecture.
class Mask {
  public:
    constexpr Mask() = default;

    static constexpr Mask of(int sig) {
        Mask out;
        out.words_[(sig - 1) / kWordBits] = 1ul << ((sig - 1) % kWordBits);
        return out;
    }
    constexpr Mask& operator|=(const Mask& other) {
        for (int i = 0; i < kWords; ++i)
            words_[i] |= other.words_[i];
        return *this;
    }
    constexpr bool has(int sig) const {
        return (words_[(sig - 1) / kWordBits] >> ((sig - 1) % kWordBits)) & 1;
    }

  private:
    static constexpr int kWordBits = sizeof(unsigned long) * CHAR_BIT;
    static constexpr int kWords = (kLastRealTime + kWordBits - 1) / kWordBits;
    unsigned long words_[kWords]{};
};

constexpr Mask bit(int sig) {
    return Mask::of(sig);
}

// Not async-signal-safe: on the kernel's path the first call learns from the C library how
// the kernel gets back from a handler. Runs HANDLER on SIG, with the signals of HELD
// blocked meanwhile.
void setHandler(int sig, void (*handler)(int), const Mask& held);

// The rest may be called from a handler.
bool isIgnored(int sig);
void setDefault(int sig);
void setIgnored(int sig);
// Each returns the mask as it was.
Mask block(const Mask& set);
Mask unblock(const Mask& set);
void setMask(const Mask& set);
// To this thread, so that an unblocked signal is delivered before the call returns.
void sendToSelf(int sig);

} // namespace kalvento::tool::signals
