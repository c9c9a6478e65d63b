// The tool's four command lines, checked before anything touches a file.
#pragma once

#include <span>
#include <string>

namespace kalvento::tool {

enum class Mode { GenKey, GenIv, Crypt, Decrypt };

struct Request {
    Mode mode = Mode::GenKey;
    std::string key;
    std::string iv;
    std::string filename;
};

inline constexpr std::size_t kMinKeyBytes = 16;
inline constexpr std::size_t kIvBytes = 16;

// ARGS are the arguments after the program name. Options may come in any order.
// Throws UsageError for a missing, repeated or unknown option or a missing value, and
// Failure for a key or IV of the wrong length. No message quotes an argument: a
// misplaced key must not end up in the output.
Request parseCommandLine(std::span<const char* const> args);

} // namespace kalvento::tool
