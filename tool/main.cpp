// kalvento: the encryption tool the application runs. Success prints nothing except the
// generated key or IV; any failure prints exactly one line and exits non-zero.
#include "chunk_stream.hpp"
#include "command_line.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "pending_output.hpp"
#include "printable_name.hpp"
#include "random_text.hpp"
#include "unique_fd.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace kalvento::tool;
using kalvento::UniqueFd;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
}

[[noreturn]] void fail(const StreamError& error, const std::string& input,
                       const std::string& output) {
    const std::string in = printableName(input);
    switch (error.kind()) {
    case StreamError::Kind::Read:
        throw cannotRead(in, error.errnum());
    case StreamError::Kind::Write:
        throw Failure("cannot write " + printableName(output) + ": " +
                      std::strerror(error.errnum()));
    case StreamError::Kind::NotOurs:
        throw Failure("not a file encrypted by kalvento: " + in);
    case StreamError::Kind::Rejected:
        throw Failure("wrong key or IV, or the file is damaged: " + in);
    case StreamError::Kind::Library:
        break;
    }
    throw Failure("the cipher library failed on " + in);
}

void encryptFile(const Request& request) {
    const UniqueFd in = openInput(request.filename);
    PendingOutput out(outputPath(Mode::Crypt, request.filename));
    try {
        encryptStream(in.get(), out.fd(), request.key, request.iv);
    } catch (const StreamError& error) {
        fail(error, request.filename, out.target());
    }
    out.publish();
}

void decryptFile(const Request& request) {
    const UniqueFd in = openInput(request.filename);
    const std::string target = outputPath(Mode::Decrypt, request.filename);
    try {
        Decryption decryption = Decryption::open(in.get(), request.key, request.iv);
        PendingOutput out(target);
        decryption.run(in.get(), out.fd());
        out.publish();
    } catch (const StreamError& error) {
        fail(error, request.filename, target);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A core dump would hold the key and the plaintext in the clear. A core handed to a
    // program (a core_pattern starting with "|") ignores the size limit, but not this flag,
    // which also keeps other processes of the user from reading our memory.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0);
    try {
        const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc - 1) : 0;
        const Request request = parseCommandLine({argv + 1, count});
        // The key and IV come on the command line, which every local user can read.
        hideSecretArguments({argv + 1, count});
        switch (request.mode) {
        case Mode::GenKey:
        case Mode::GenIv: {
            const auto text = randomAlphanumeric(request.mode == Mode::GenKey ? kGeneratedKeyChars
                                                                              : kGeneratedIvChars);
            printLine(stdout, text);
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                const int err = errno;
                throw Failure(std::string("cannot write the standard output: ") +
                              std::strerror(err));
            }
            break;
        }
        case Mode::Crypt:
            removePendingOutputOnSignals();
            encryptFile(request);
            break;
        case Mode::Decrypt:
            removePendingOutputOnSignals();
            decryptFile(request);
            break;
        }
        return 0;
    } catch (const UsageError& error) {
        printLine(stderr, error.what());
        return kExitUsage;
    } catch (const std::exception& error) {
        printLine(stderr, error.what());
        return kExitFailure;
    }
}
