// The tool's four command lines, checked before anything touches a file.
#pragma once

#include <span>
#include <string>

namespace kalvento::tool {

enum class Mode { GenKey, GenIv, Crypt, Decrypt };

// The key and the IV are wiped from memory when a request goes. It moves, never copies.
struct Request {
    Mode mode = Mode::GenKey;
    std::string key;
    std::string iv;
    std::string filename;

    Request() = default;
    Request(Request&&) = default;
    ~Request();
};

inline constexpr std::size_t kMinKeyBytes = 16;
inline constexpr std::size_t kIvBytes = 16;

// ARGS are the arguments after the program name. Options may come in any order.
// Throws UsageError for a missing, repeated or unknown option or a missing value, and
// Failure for a key or IV of the wrong length. No message quotes an argument: a
// misplaced key must not end up in the output.
Request parseCommandLine(std::span<const char* const> args);

// Overwrites in place the values of --key and --iv in ARGS, a command line that
// parseCommandLine accepted, so that what others see of it (ps, /proc/PID/cmdline) no
// longer shows them.
void hideSecretArguments(std::span<char* const> args);

} // namespace kalvento::tool
