/*
 * Tests inputs by byte count and lstat alone: a key of 16 or more bytes and an IV of exactly 16
 * pass whatever their characters, and the file itself need not be readable.
 */
#include "input_checks.hpp"

#include <sys/stat.h>

namespace kalvento {

bool pathExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::optional<std::string_view> firstInputError(std::string_view key, std::string_view iv,
                                                const std::string& path) {
    if (key.size() < 16)
        return kKeyTooShort;
    if (iv.size() != 16)
        return kIvWrongLength;
    if (!pathExists(path))
        return kNoSuchFile;
    return std::nullopt;
}

} // namespace kalvento
