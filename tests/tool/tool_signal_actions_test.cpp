// The tool's signal calls, read back through the C library's: both must mean the same
// action and the same mask, whichever calls this build makes.
#include "signal_actions.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <initializer_list>

namespace {

namespace signals = kalvento::tool::signals;

// gCaught is written by the handler and read after it returns; gMaskInHandler holds the thread's
// mask as the handler saw it, so the test can check what was blocked while it ran.
volatile sig_atomic_t gCaught = 0;
sigset_t gMaskInHandler;

void record(int sig) {
    gCaught = sig;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &gMaskInHandler);
}

// A null new set makes pthread_sigmask change nothing and only report the thread's current mask.
sigset_t currentMask() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

signals::Mask maskOf(std::initializer_list<int> sigs) {
    signals::Mask mask;
    // Each signal adds its own bit, so maskOf({SIGUSR2, SIGTERM}) has exactly those two set and an
    // empty list gives an empty mask.
    for (int sig : sigs)
        mask |= signals::bit(sig);
    return mask;
}

TEST(ToolSignalActions, AHandlerRunsWithTheHeldSignalsBlockedAndReturns) {
    // SIGRTMIN, above 32, lies in the mask's second word on 32-bit machines.
    const sigset_t before = currentMask();
    signals::setHandler(SIGUSR1, record, maskOf({SIGUSR2, SIGTERM, SIGRTMIN}));

    struct sigaction seen {};
    // A null new action makes sigaction only read back what setHandler installed.
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, record);
    for (int sig : {SIGUSR2, SIGTERM, SIGRTMIN}) {
        EXPECT_EQ(sigismember(&seen.sa_mask, sig), 1) << strsignal(sig);
    }
    // SIGINT was not asked for, so finding it here would mean the mask holds more than it was
    // given.
    EXPECT_EQ(sigismember(&seen.sa_mask, SIGINT), 0);

    gCaught = 0;
    signals::sendToSelf(SIGUSR1);
    EXPECT_EQ(gCaught, SIGUSR1);
    // SIGUSR1 is expected among them too: the delivered signal itself is blocked during its
    // handler, beside the three held ones.
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGRTMIN}) {
        EXPECT_EQ(sigismember(&gMaskInHandler, sig), 1) << strsignal(sig);
    }
    // Back from the handler, the mask is the test's own again.
    const sigset_t after = currentMask();
    // Comparing with the mask from before, not with "unblocked", keeps the test right whatever the
    // runner had blocked already.
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGRTMIN}) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
    }

    signals::setDefault(SIGUSR1);
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, SIG_DFL);
}

TEST(ToolSignalActions, IgnoringIsSeenBothWays) {
    signals::setIgnored(SIGUSR2);
    struct sigaction seen {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &seen), 0);
    EXPECT_EQ(seen.sa_handler, SIG_IGN);
    EXPECT_TRUE(signals::isIgnored(SIGUSR2));

    ::signal(SIGUSR2, SIG_DFL);
    // The disposition is changed behind the tool's back, so isIgnored must read the live state
    // rather than remember setIgnored.
    EXPECT_FALSE(signals::isIgnored(SIGUSR2));
    ::signal(SIGUSR2, SIG_IGN);
    EXPECT_TRUE(signals::isIgnored(SIGUSR2));
    ::signal(SIGUSR2, SIG_DFL);
}

TEST(ToolSignalActions, TheMaskIsTheOneTheCLibrarySees) {
    // block returns the mask from before the call; neither signal was blocked then, so restoring
    // it later unblocks both.
    const signals::Mask saved = signals::block(maskOf({SIGUSR1, SIGRTMIN}));
    EXPECT_FALSE(saved.has(SIGUSR1) || saved.has(SIGRTMIN));
    sigset_t now = currentMask();
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&now, SIGRTMIN), 1);

    // unblock also returns the earlier mask, which still holds both signals; only SIGUSR1 is
    // lifted and SIGRTMIN stays.
    const signals::Mask blocked = signals::unblock(signals::bit(SIGUSR1));
    EXPECT_TRUE(blocked.has(SIGUSR1) && blocked.has(SIGRTMIN));
    now = currentMask();
    EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
    EXPECT_EQ(sigismember(&now, SIGRTMIN), 1);

    signals::setMask(saved);
    now = currentMask();
    // setMask(saved) puts back the mask from before block, so SIGRTMIN is no longer blocked.
    EXPECT_EQ(sigismember(&now, SIGRTMIN), 0);
}

} // namespace
