#include "chunk_stream.hpp"

#include "failure.hpp"
#include "random_text.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kalvento::tool {

namespace {

using Kind = StreamError::Kind;

// Chunks per read and write: big enough that system calls cost nothing next to the
// cipher, small enough to stay in cache.
constexpr std::size_t kBatchChunks = 16;
constexpr std::size_t kSealedChunkBytes = kChunkBytes + kTagBytes;

// Reads until BUF is full or the input ends; returns what it got.
std::size_t readFull(int fd, unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StreamError(Kind::Read, errno);
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void writeAll(int fd, const unsigned char* buf, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw StreamError(Kind::Write, errno);
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes go through this so that the data starts on its way to disk while later chunks are
// still being sealed: the flush before publishing then has little left to wait for.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}

    void write(const unsigned char* buf, std::size_t size) {
        writeAll(fd_, buf, size);
        written_ += static_cast<off_t>(size);
        if (written_ - sentToDisk_ >= kWritebackStep) {
            // Fails harmlessly on pipes and the like, which have nothing to send to disk.
            ::sync_file_range(fd_, sentToDisk_, written_ - sentToDisk_, SYNC_FILE_RANGE_WRITE);
            sentToDisk_ = written_;
        }
    }

  private:
    static constexpr off_t kWritebackStep = 8 << 20;

    int fd_;
    off_t written_ = 0;
    off_t sentToDisk_ = 0;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One AES-256-GCM key schedule, reused for every chunk of the file.
class ChunkSealer {
  public:
    ChunkSealer(const FileKeys& keys, const HeaderBytes& header, bool encrypt)
        : ctx_(EVP_CIPHER_CTX_new()), header_(header), encrypt_(encrypt) {
        if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, keys.aesKey.data(),
                                       nullptr, encrypt ? 1 : 0) != 1)
            throw StreamError(Kind::Library);
    }

    // PLAIN (SIZE bytes) to SEALED (SIZE bytes and the tag).
    void seal(std::uint64_t index, bool last, const unsigned char* plain, std::size_t size,
              unsigned char* sealed) {
        int len = 0;
        start(index, last);
        if (EVP_EncryptUpdate(ctx_.get(), sealed, &len, plain, static_cast<int>(size)) != 1 ||
            EVP_EncryptFinal_ex(ctx_.get(), sealed + size, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, sealed + size) != 1)
            throw StreamError(Kind::Library);
    }

    // SEALED (SIZE bytes and the tag) to PLAIN (SIZE bytes); refuses a wrong tag.
    void open(std::uint64_t index, bool last, const unsigned char* sealed, std::size_t size,
              unsigned char* plain) {
        int len = 0;
        start(index, last);
        if (EVP_DecryptUpdate(ctx_.get(), plain, &len, sealed, static_cast<int>(size)) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes,
                                const_cast<unsigned char*>(sealed + size)) != 1)
            throw StreamError(Kind::Library);
        if (EVP_DecryptFinal_ex(ctx_.get(), plain + size, &len) != 1)
            throw StreamError(Kind::Rejected);
    }

  private:
    void start(std::uint64_t index, bool last) {
        const Nonce nonce = chunkNonce(index, last);
        int len = 0;
        if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(),
                              encrypt_ ? 1 : 0) != 1 ||
            EVP_CipherUpdate(ctx_.get(), nullptr, &len, header_.data(),
                             static_cast<int>(header_.size())) != 1)
            throw StreamError(Kind::Library);
    }

    CipherCtx ctx_;
    HeaderBytes header_;
    bool encrypt_;
};

} // namespace

void encryptStream(int in, int out, std::string_view key, std::string_view iv,
                   const KdfParams& kdf) {
    if (!acceptable(kdf))
        throw Failure("key derivation settings that no reader of this format accepts");
    Header header;
    header.kdf = kdf;
    systemRandomBytes(header.salt);
    FileKeys keys;
    deriveFileKeys(key, iv, header, keys);
    header.check = keys.check;
    const HeaderBytes headerBytes = header.bytes();
    Output output(out);
    output.write(headerBytes.data(), headerBytes.size());

    ChunkSealer sealer(keys, headerBytes, true);
    std::vector<unsigned char> plain(kBatchChunks * kChunkBytes);
    std::vector<unsigned char> sealed(kBatchChunks * kSealedChunkBytes);
    std::uint64_t index = 0;
    for (bool end = false; !end;) {
        const std::size_t got = readFull(in, plain.data(), plain.size());
        end = got < plain.size();
        std::size_t at = 0;
        unsigned char* dst = sealed.data();
        // A full chunk is never the last one: a whole number of chunks ends in an empty one.
        for (; got - at >= kChunkBytes; at += kChunkBytes, dst += kSealedChunkBytes)
            sealer.seal(index++, false, plain.data() + at, kChunkBytes, dst);
        if (end) {
            sealer.seal(index++, true, plain.data() + at, got - at, dst);
            dst += got - at + kTagBytes;
        }
        output.write(sealed.data(), static_cast<std::size_t>(dst - sealed.data()));
    }
}

struct Decryption::State {
    HeaderBytes header{};
    FileKeys keys;
};

Decryption::Decryption(std::unique_ptr<State> state) : state_(std::move(state)) {}
Decryption::Decryption(Decryption&&) noexcept = default;
Decryption::~Decryption() = default;

Decryption Decryption::open(int in, std::string_view key, std::string_view iv) {
    auto state = std::make_unique<State>();
    // Exactly the header: the body stays unread until the key is known to be right.
    const std::size_t got = readFull(in, state->header.data(), kHeaderBytes);
    const ParsedHeader parsed = parseHeader({state->header.data(), got});
    if (!parsed.header)
        throw StreamError(parsed.problem == HeaderProblem::NotOurs ? Kind::NotOurs
                                                                   : Kind::Rejected);
    deriveFileKeys(key, iv, *parsed.header, state->keys);
    if (CRYPTO_memcmp(state->keys.check.data(), parsed.header->check.data(), kCheckBytes) != 0)
        throw StreamError(Kind::Rejected);
    return Decryption(std::move(state));
}

void Decryption::run(int in, int out) {
    ChunkSealer sealer(state_->keys, state_->header, false);
    Output output(out);
    std::vector<unsigned char> sealed(kBatchChunks * kSealedChunkBytes);
    std::vector<unsigned char> plain(kBatchChunks * kChunkBytes);
    std::uint64_t index = 0;
    for (bool end = false; !end;) {
        const std::size_t got = readFull(in, sealed.data(), sealed.size());
        end = got < sealed.size();
        std::size_t at = 0;
        unsigned char* dst = plain.data();
        for (; got - at >= kSealedChunkBytes; at += kSealedChunkBytes, dst += kChunkBytes)
            sealer.open(index++, false, sealed.data() + at, kChunkBytes, dst);
        if (end) {
            // The last chunk is shorter than a full one but holds at least its tag; less
            // means the file was cut short.
            const std::size_t rest = got - at;
            if (rest < kTagBytes)
                throw StreamError(Kind::Rejected);
            sealer.open(index++, true, sealed.data() + at, rest - kTagBytes, dst);
            dst += rest - kTagBytes;
        }
        output.write(plain.data(), static_cast<std::size_t>(dst - plain.data()));
    }
}

} // namespace kalvento::tool
