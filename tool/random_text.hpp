// Keys and IVs for genkey and geniv: letters and digits from a cryptographic source.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace kalvento::tool {

inline constexpr std::size_t kGeneratedKeyChars = 32;
inline constexpr std::size_t kGeneratedIvChars = 16;

// Fills its argument with random bytes; throws on failure.
using ByteSource = std::function<void(std::span<unsigned char>)>;

// OpenSSL's CSPRNG.
void systemRandomBytes(std::span<unsigned char> out);

// LENGTH characters of [A-Za-z0-9], each equally likely: bytes that would favour the
// first characters of the alphabet are drawn again.
std::string randomAlphanumeric(std::size_t length, const ByteSource& source = systemRandomBytes);

} // namespace kalvento::tool
