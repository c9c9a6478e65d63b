// The checks that guard Start. No GTK here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvento {

inline constexpr std::string_view kKeyTooShort = "Key must be at least 16 bytes!";
inline constexpr std::string_view kIvWrongLength = "Iv must be 16 bytes!";
inline constexpr std::string_view kNoSuchFile = "Please insert a valid filename!";

// True when lstat succeeds: directories and dangling links exist, "" does not.
bool pathExists(const std::string& path);

// The message of the first failing check (key, then IV, then path), or nothing.
std::optional<std::string_view> firstInputError(std::string_view key, std::string_view iv,
                                                const std::string& path);

} // namespace kalvento
