// The encrypted file's layout and the keys derived for one file.
//
// Header, 44 bytes, also the associated data of every chunk:
//   "KALVENTO"  magic, 8 bytes
//   1           format version, 1 byte
//   15 8 1      scrypt log2(N), r, p, 1 byte each
//   salt        16 random bytes, fresh for every file
//   check       16 bytes of the derivation, to refuse a wrong key or IV before the body
// Body: the plaintext in 64 KiB chunks, each sealed with AES-256-GCM and followed by its
// 16-byte tag. Every chunk but the last is full; the last one is shorter (empty when the
// plaintext is a whole number of chunks), so a file cut at a chunk boundary is noticed.
// Chunk nonce: 3 zero bytes, the chunk's index as 8 bytes big-endian, then 1 for the
// last chunk and 0 for the others, so chunks cannot be dropped, moved or cut off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kalvento::tool {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::size_t kChunkBytes = 64 * 1024;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kCheckBytes = 16;
inline constexpr std::size_t kFileKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;

struct KdfParams {
    std::uint8_t log2N = 15;
    std::uint8_t r = 8;
    std::uint8_t p = 1;
};

// The most memory the key derivation may take for one file: the blocks that any header we
// accept asks for, and the library's own working area.
inline constexpr std::uint64_t kMaxKdfMemory = 64ull << 20;

// Whether a header may ask for KDF: the one bound for writing and reading, so that whatever
// is written can be read.
bool acceptable(const KdfParams& kdf);

using HeaderBytes = std::array<unsigned char, kHeaderBytes>;
using Nonce = std::array<unsigned char, kNonceBytes>;

struct Header {
    KdfParams kdf;
    std::array<unsigned char, kSaltBytes> salt{};
    std::array<unsigned char, kCheckBytes> check{};

    HeaderBytes bytes() const;
};

enum class HeaderProblem { NotOurs, Damaged };

// The header at the start of BYTES, or why it is refused: another kind of file (magic or
// version), or a damaged one: cut short inside the header, or with KDF parameters no
// writer of this format uses, refused before they can cost time or memory.
struct ParsedHeader {
    std::optional<Header> header;
    HeaderProblem problem = HeaderProblem::Damaged;
};
ParsedHeader parseHeader(std::span<const unsigned char> bytes);

// What one file's key and IV texts give with its salt: the AES key and the check value.
// Wiped when it goes.
struct FileKeys {
    std::array<unsigned char, kFileKeyBytes> aesKey{};
    std::array<unsigned char, kCheckBytes> check{};

    FileKeys() = default;
    FileKeys(const FileKeys&) = delete;
    FileKeys& operator=(const FileKeys&) = delete;
    ~FileKeys();
};

// scrypt over the key text, its length and the IV text, with the header's salt and
// parameters. Throws Failure when the library cannot run it.
void deriveFileKeys(std::string_view key, std::string_view iv, const Header& header, FileKeys& out);

Nonce chunkNonce(std::uint64_t index, bool last);

} // namespace kalvento::tool
