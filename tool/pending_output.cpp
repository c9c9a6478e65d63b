#include "pending_output.hpp"

#include "failure.hpp"
#include "printable_name.hpp"
#include "random_text.hpp"
#include "signal_actions.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kalvento::tool {

namespace {

constexpr std::string_view kEncrypted = ".enc";

// What the signal handler needs, in plain memory it may read at any moment.
volatile sig_atomic_t gArmed = 0;
int gFolderFd = -1;
char gTempName[NAME_MAX + 1];

// The signals that end the process unless caught: from others, from a limit, and the fault
// signals, whether another process sends them (kill -SEGV) or a fault of ours raises them.
// The handler stays safe even then: it needs only a descriptor and a name kept ready.
// Every real-time signal counts, the two that the C library keeps for itself too: in a
// program without threads nothing catches those, and anyone may send them. Only the
// signals this architecture has: MIPS, for one, has no SIGSTKFLT.
constexpr signals::Mask endingSignals() {
    signals::Mask out;
    for (int sig :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
          SIGXCPU, SIGIO, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP})
        out |= signals::bit(sig);
#ifdef SIGPWR
    out |= signals::bit(SIGPWR);
#endif
#ifdef SIGSTKFLT
    out |= signals::bit(SIGSTKFLT);
#endif
    for (int sig = signals::kFirstRealTime; sig <= signals::kLastRealTime; ++sig)
        out |= signals::bit(sig);
    return out;
}

// Runs with every ending signal held, so that a second one (Ctrl-C pressed twice) waits
// until the file is gone, and the process still ends by the first.
void onEndingSignal(int sig) {
    if (gArmed)
        ::unlinkat(gFolderFd, gTempName, 0);
    // The default action, and this signal alone let through: the run ends as it says.
    signals::setDefault(sig);
    signals::sendToSelf(sig);
    signals::unblock(signals::bit(sig));
}

// Keeps the handler out while a temporary file is created or published, so it never
// sees one that exists but is not recorded, or one already renamed.
class SignalsHeld {
  public:
    SignalsHeld() : saved_(signals::block(endingSignals())) {}
    ~SignalsHeld() {
        if (!forGood_)
            signals::setMask(saved_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // The run is done: a signal that came meanwhile, or comes later, no longer ends it.
    void forGood() { forGood_ = true; }

  private:
    signals::Mask saved_;
    bool forGood_ = false;
};

// ERR is passed in before building the message can change errno.
Failure cannotWrite(const std::string& target, int err) {
    return Failure("cannot write " + printableName(target) + ": " + std::strerror(err));
}

} // namespace

std::string outputPath(Mode mode, std::string_view input) {
    std::string out(input);
    if (mode == Mode::Crypt)
        return out + std::string(kEncrypted);
    const std::size_t slash = input.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? input : input.substr(slash + 1);
    if (name.size() > kEncrypted.size() && name.ends_with(kEncrypted))
        return out.substr(0, out.size() - kEncrypted.size());
    return out + ".dec";
}

PendingOutput::PendingOutput(std::string target) : target_(std::move(target)) {
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target_.substr(0, slash);
    name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);

    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    canSyncFolder_ = bool(folder_);
    // A folder we may enter but not list can still take the file; it just cannot be synced.
    if (!folder_)
        folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_)
        throw cannotWrite(target_, errno);

    struct stat st;
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throw Failure(printableName(target_) + " already exists; it was left as it is");
    if (errno != ENOENT)
        throw cannotWrite(target_, errno);

    std::array<unsigned char, 8> random;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int attempt = 0; !file_; ++attempt) {
        systemRandomBytes(random);
        std::string temp = ".kalvento-";
        for (unsigned char byte : random) {
            temp.push_back(kHex[byte >> 4]);
            temp.push_back(kHex[byte & 15]);
        }
        temp += ".part";

        SignalsHeld held;
        const int fd = ::openat(folder_.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8)
                continue;
            throw cannotWrite(target_, errno);
        }
        file_.reset(fd);
        tempName_ = std::move(temp);
        gFolderFd = folder_.get();
        std::memcpy(gTempName, tempName_.c_str(), tempName_.size() + 1);
        gArmed = 1;
    }
}

PendingOutput::~PendingOutput() {
    discard();
}

void PendingOutput::discard() noexcept {
    if (tempName_.empty())
        return;
    SignalsHeld held;
    file_.reset();
    ::unlinkat(folder_.get(), tempName_.c_str(), 0);
    tempName_.clear();
    gArmed = 0;
}

void PendingOutput::publish() {
    if (::fsync(file_.get()) != 0 || ::close(file_.release()) != 0)
        throw cannotWrite(target_, errno);

    {
        SignalsHeld held;
        int rc = ::renameat2(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str(),
                             RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without no-replace renames: a hard link never replaces either.
            rc = ::linkat(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str(), 0);
            if (rc == 0 && ::unlinkat(folder_.get(), tempName_.c_str(), 0) != 0) {
                const int err = errno;
                // One file under two names is no result: the target goes back to how it
                // was, and the temporary name gets another try when this is dropped.
                ::unlinkat(folder_.get(), name_.c_str(), 0);
                throw cannotWrite(target_, err);
            }
        }
        if (rc != 0) {
            const int err = errno;
            if (err == EEXIST)
                throw Failure(printableName(target_) +
                              " appeared while it was being written; it was left as it is");
            throw cannotWrite(target_, err);
        }
        tempName_.clear();
        gArmed = 0;
        held.forGood();
    }
    // The new name is in place; syncing the folder only makes it outlive a power cut.
    if (canSyncFolder_)
        ::fsync(folder_.get());
}

void removePendingOutputOnSignals() {
    for (int sig = 1; sig <= signals::kLastRealTime; ++sig) {
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (endingSignals().has(sig) && !signals::isIgnored(sig))
            signals::setHandler(sig, onEndingSignal, endingSignals());
    }
    // Past a file-size limit a write then fails with EFBIG, and the output goes the way of
    // any failed write, instead of the signal ending the process with the file left behind.
    signals::setIgnored(SIGXFSZ);
}

} // namespace kalvento::tool
