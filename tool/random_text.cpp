/*
 * Builds random text by rejection sampling: bytes come from a ByteSource in pools of 64, each byte
 * below kUnbiasedLimit becomes an alphabet character by remainder (200 % 62 = 14, giving 'O'), and
 * bytes 248 to 255 are dropped, so the pool may be refilled several times before LENGTH characters
 * are in.
 */
#include "random_text.hpp"

#include "failure.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>

namespace kalvento::tool {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 248 = 4 * 62: bytes at or above it would make the first 8 characters more likely.
constexpr unsigned kUnbiasedLimit = 256 / kAlphabet.size() * kAlphabet.size();

} // namespace

void systemRandomBytes(std::span<unsigned char> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw Failure("the system's random source failed");
}

std::string randomAlphanumeric(std::size_t length, const ByteSource& source) {
    std::string text;
    text.reserve(length);
    std::array<unsigned char, 64> pool;
    while (text.size() < length) {
        source(pool);
        for (unsigned char byte : pool) {
            if (byte >= kUnbiasedLimit)
                continue;
            text.push_back(kAlphabet[byte % kAlphabet.size()]);
            if (text.size() == length)
                break;
        }
    }
    // The pool is wiped because its unused bytes came from the same draw as the returned text.
    OPENSSL_cleanse(pool.data(), pool.size());
    return text;
}

} // namespace kalvento::tool
