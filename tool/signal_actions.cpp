#include "signal_actions.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace kalvento::tool::signals {

namespace {

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel's sigaction layout below is known for x86-64 and arm64 only"
#endif

// struct sigaction as rt_sigaction takes it on x86-64 and arm64 (the generic layout),
// not as the C library declares it.
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    Mask mask;
};

// The kernel's SA_RESTORER, the same on both: RESTORER returns from the handler.
constexpr unsigned long kRestorerFlag = 0x04000000;

long getAction(int sig, KernelAction& out) {
    return ::syscall(SYS_rt_sigaction, sig, nullptr, &out, sizeof(Mask));
}

long putAction(int sig, const KernelAction& action) {
    return ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(Mask));
}

Mask changeMask(int how, Mask set) {
    Mask old = 0;
    ::syscall(SYS_rt_sigprocmask, how, &set, &old, sizeof(Mask));
    return old;
}

void neverRuns(int) {}

// How the kernel gets back from a handler is the C library's own business (on x86-64 it
// must be given a restorer). So the C library builds one action, on SIGURG, held meanwhile
// and ignored by default, and the kernel's copy of it is read back; SIGURG then gets its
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

void setHandler(int sig, void (*handler)(int), Mask held) {
    const KernelAction& learnt = returnPath();
    putAction(sig, {handler, learnt.flags & kRestorerFlag, learnt.restorer, held});
}

bool isIgnored(int sig) {
    KernelAction current{};
    return getAction(sig, current) == 0 && current.handler == SIG_IGN;
}

void setDefault(int sig) {
    putAction(sig, {SIG_DFL, 0, nullptr, 0});
}

void setIgnored(int sig) {
    putAction(sig, {SIG_IGN, 0, nullptr, 0});
}

Mask block(Mask set) {
    return changeMask(SIG_BLOCK, set);
}

Mask unblock(Mask set) {
    return changeMask(SIG_UNBLOCK, set);
}

void setMask(Mask set) {
    changeMask(SIG_SETMASK, set);
}

void sendToSelf(int sig) {
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

} // namespace kalvento::tool::signals
