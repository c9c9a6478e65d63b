#include "file_format.hpp"

#include "failure.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kalvento::tool {

namespace {

constexpr std::string_view kMagic = "KALVENTO";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKdfAt = 9;
constexpr std::size_t kSaltAt = 12;
constexpr std::size_t kCheckAt = kSaltAt + kSaltBytes;
static_assert(kCheckAt + kCheckBytes == kHeaderBytes);

// No more memory and at most four times the work of what we write: a forged header cannot
// make decryption swell or hang before the check value refuses it. The blocks take half of
// kMaxKdfMemory; the library's small working area comes on top.
constexpr std::uint64_t kMaxKdfBlockMemory = 32ull << 20; // 128 * r * N
constexpr std::uint64_t kMaxKdfWork = 4ull << 18;         // N * r * p
static_assert(2 * kMaxKdfBlockMemory == kMaxKdfMemory);

} // namespace

bool acceptable(const KdfParams& kdf) {
    if (kdf.log2N < 10 || kdf.log2N > 20 || kdf.r < 1 || kdf.p < 1)
        return false;
    // scrypt's own rule, N < 2^(128 r / 8): the library refuses the derivation otherwise,
    // and only a damaged or forged header asks for it.
    if (kdf.log2N >= 16 * kdf.r)
        return false;
    const std::uint64_t n = std::uint64_t{1} << kdf.log2N;
    return 128 * kdf.r * n <= kMaxKdfBlockMemory && n * kdf.r * kdf.p <= kMaxKdfWork;
}

HeaderBytes Header::bytes() const {
    HeaderBytes out{};
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    out[kMagic.size()] = kVersion;
    out[kKdfAt] = kdf.log2N;
    out[kKdfAt + 1] = kdf.r;
    out[kKdfAt + 2] = kdf.p;
    std::copy(salt.begin(), salt.end(), out.begin() + kSaltAt);
    std::copy(check.begin(), check.end(), out.begin() + kCheckAt);
    return out;
}

ParsedHeader parseHeader(std::span<const unsigned char> bytes) {
    ParsedHeader parsed;
    const bool ours = bytes.size() > kMagic.size() &&
                      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0 &&
                      bytes[kMagic.size()] == kVersion;
    if (!ours || bytes.size() < kHeaderBytes) {
        // A header cut short after our magic and version is damaged, anything else not ours.
        parsed.problem = ours ? HeaderProblem::Damaged : HeaderProblem::NotOurs;
        return parsed;
    }
    Header header;
    header.kdf = {bytes[kKdfAt], bytes[kKdfAt + 1], bytes[kKdfAt + 2]};
    if (!acceptable(header.kdf))
        return parsed;
    std::copy_n(bytes.begin() + kSaltAt, kSaltBytes, header.salt.begin());
    std::copy_n(bytes.begin() + kCheckAt, kCheckBytes, header.check.begin());
    parsed.header = header;
    return parsed;
}

FileKeys::~FileKeys() {
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    OPENSSL_cleanse(check.data(), check.size());
}

void deriveFileKeys(std::string_view key, std::string_view iv, const Header& header,
                    FileKeys& out) {
    // The length keeps the split between key and IV part of what is hashed.
    std::string secret;
    secret.reserve(4 + key.size() + iv.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        secret.push_back(static_cast<char>((key.size() >> shift) & 0xff));
    secret.append(key);
    secret.append(iv);

    std::array<unsigned char, kFileKeyBytes + kCheckBytes> derived;
    const int ok =
        EVP_PBE_scrypt(secret.data(), secret.size(), header.salt.data(), header.salt.size(),
                       std::uint64_t{1} << header.kdf.log2N, header.kdf.r, header.kdf.p,
                       kMaxKdfMemory, derived.data(), derived.size());
    OPENSSL_cleanse(secret.data(), secret.size());
    if (ok == 1) {
        std::copy_n(derived.begin(), kFileKeyBytes, out.aesKey.begin());
        std::copy_n(derived.begin() + kFileKeyBytes, kCheckBytes, out.check.begin());
    }
    OPENSSL_cleanse(derived.data(), derived.size());
    if (ok != 1)
        throw Failure("the key derivation failed (out of memory?)");
}

Nonce chunkNonce(std::uint64_t index, bool last) {
    Nonce nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[3 + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
    nonce[11] = last ? 1 : 0;
    return nonce;
}

} // namespace kalvento::tool
