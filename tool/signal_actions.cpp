#include "signal_actions.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace kalvento::tool::signals {

namespace {

#ifdef KALVENTO_KERNEL_SIGNALS

// struct sigaction as rt_sigaction takes it on x86 and Arm of both widths, not as the C
// library declares it: a handler, flags, a restorer and the mask, in words of the
// kernel's size (on 32-bit Arm a 64-bit member would be placed four bytes too far).
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    Mask mask;
};
static_assert(sizeof(Mask) == 8, "the kernel's sigset_t here is 64 bits");
static_assert(offsetof(KernelAction, mask) == 3 * sizeof(unsigned long) &&
                  sizeof(KernelAction) == 3 * sizeof(unsigned long) + sizeof(Mask),
              "the mask follows three words, with no padding");

// The kernel's SA_RESTORER, the same on all four: RESTORER returns from the handler.
constexpr unsigned long kRestorerFlag = 0x04000000;

long getAction(int sig, KernelAction& out) {
    return ::syscall(SYS_rt_sigaction, sig, nullptr, &out, sizeof(Mask));
}

long putAction(int sig, const KernelAction& action) {
    return ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(Mask));
}

Mask changeMask(int how, const Mask& set) {
    Mask old;
    ::syscall(SYS_rt_sigprocmask, how, &set, &old, sizeof(Mask));
    return old;
}

void neverRuns(int) {}

// How the kernel gets back from a handler is the C library's own business (on x86 it must
// be given a restorer). So the C library builds one action, on SIGURG, held meanwhile and
// ignored by default, and the kernel's copy of it is read back; SIGURG then gets its
// action back as it was.
const KernelAction& returnPath() {
    static const KernelAction learnt = [] {
        const Mask saved = changeMask(SIG_BLOCK, bit(SIGURG));
        KernelAction before{}, built{};
        getAction(SIGURG, before);
        struct sigaction plain {};
        plain.sa_handler = neverRuns;
        sigemptyset(&plain.sa_mask);
        ::sigaction(SIGURG, &plain, nullptr);
        getAction(SIGURG, built);
        putAction(SIGURG, before);
        changeMask(SIG_SETMASK, saved);
        return built;
    }();
    return learnt;
}

} // namespace

void setHandler(int sig, void (*handler)(int), const Mask& held) {
    const KernelAction& learnt = returnPath();
    putAction(sig, {handler, learnt.flags & kRestorerFlag, learnt.restorer, held});
}

bool isIgnored(int sig) {
    KernelAction current{};
    return getAction(sig, current) == 0 && current.handler == SIG_IGN;
}

void setDefault(int sig) {
    putAction(sig, {SIG_DFL, 0, nullptr, {}});
}

void setIgnored(int sig) {
    putAction(sig, {SIG_IGN, 0, nullptr, {}});
}

void sendToSelf(int sig) {
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

#else

// The C library's sets hold what it accepts: adding 32 or 33 fails and is passed over.
sigset_t toSet(const Mask& mask) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= kLastRealTime; ++sig) {
        if (mask.has(sig))
            sigaddset(&set, sig);
    }
    return set;
}

Mask fromSet(const sigset_t& set) {
    Mask mask;
    for (int sig = 1; sig <= kLastRealTime; ++sig) {
        if (sigismember(&set, sig) == 1)
            mask |= bit(sig);
    }
    return mask;
}

void putAction(int sig, void (*handler)(int), const Mask& held) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = toSet(held);
    ::sigaction(sig, &action, nullptr);
}

Mask changeMask(int how, const Mask& set) {
    const sigset_t wanted = toSet(set);
    sigset_t old;
    sigemptyset(&old);
    ::pthread_sigmask(how, &wanted, &old);
    return fromSet(old);
}

} // namespace

void setHandler(int sig, void (*handler)(int), const Mask& held) {
    putAction(sig, handler, held);
}

bool isIgnored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void setDefault(int sig) {
    putAction(sig, SIG_DFL, {});
}

void setIgnored(int sig) {
    putAction(sig, SIG_IGN, {});
}

void sendToSelf(int sig) {
    ::raise(sig);
}

#endif

Mask block(const Mask& set) {
    return changeMask(SIG_BLOCK, set);
}

Mask unblock(const Mask& set) {
    return changeMask(SIG_UNBLOCK, set);
}

void setMask(const Mask& set) {
    changeMask(SIG_SETMASK, set);
}

} // namespace kalvento::tool::signals
