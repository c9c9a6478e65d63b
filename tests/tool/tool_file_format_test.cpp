#include "chunk_stream.hpp"
#include "failure.hpp"
#include "file_format.hpp"
#include "unique_fd.hpp"

#include "files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using harness::patterned;

using namespace kalvento::tool;
using kalvento::UniqueFd;
using Kind = StreamError::Kind;

const std::string kKey = "correct horse battery staple";
const std::string kIv = "0123456789ABCDEF";

struct MemFile {
    UniqueFd fd{::memfd_create("tool-test", MFD_CLOEXEC)};

    std::string contents() const {
        std::string out(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd.get(), out.data(), out.size(), 0), ssize_t(out.size()));
        return out;
    }
    void rewind() const { ::lseek(fd.get(), 0, SEEK_SET); }
    off_t offset() const { return ::lseek(fd.get(), 0, SEEK_CUR); }
};

// Bytes of a valid header of ours, with a fresh salt, as encryptStream writes it.
HeaderBytes validHeader() {
    MemFile in, out;
    encryptStream(in.fd.get(), out.fd.get(), kKey, kIv);
    HeaderBytes header;
    const std::string bytes = out.contents();
    std::copy_n(bytes.begin(), kHeaderBytes, header.begin());
    return header;
}

TEST(ToolFileFormat, HeaderRefusals) {
    const HeaderBytes good = validHeader();
    struct Row {
        const char* what;
        std::size_t at; // byte to change, or kHeaderBytes for none
        unsigned char value;
        std::size_t keep; // bytes kept from the start
        bool accepted;
        HeaderProblem problem;
    };
    const Row rows[] = {
        {"intact", kHeaderBytes, 0, kHeaderBytes, true, {}},
        {"other magic", 0, 'k', kHeaderBytes, false, HeaderProblem::NotOurs},
        {"other version", 8, 2, kHeaderBytes, false, HeaderProblem::NotOurs},
        {"empty file", kHeaderBytes, 0, 0, false, HeaderProblem::NotOurs},
        {"cut inside the magic", kHeaderBytes, 0, 5, false, HeaderProblem::NotOurs},
        {"cut after the version", kHeaderBytes, 0, 9, false, HeaderProblem::Damaged},
        {"cut before the check ends", kHeaderBytes, 0, kHeaderBytes - 1, false,
         HeaderProblem::Damaged},
        // Parameters that would cost gigabytes or minutes before the check could refuse.
        {"N = 2^40", 9, 40, kHeaderBytes, false, HeaderProblem::Damaged},
        {"N = 2^16 (64 MiB)", 9, 16, kHeaderBytes, false, HeaderProblem::Damaged},
        {"r = 255", 10, 255, kHeaderBytes, false, HeaderProblem::Damaged},
        {"p = 200", 11, 200, kHeaderBytes, false, HeaderProblem::Damaged},
        {"r = 0", 10, 0, kHeaderBytes, false, HeaderProblem::Damaged},
        {"p = 0", 11, 0, kHeaderBytes, false, HeaderProblem::Damaged},
        // Cheaper parameters than ours are still readable, down to r = 1 with N < 2^16.
        {"N = 2^14", 9, 14, kHeaderBytes, true, {}},
        {"r = 1", 10, 1, kHeaderBytes, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HeaderBytes bytes = good;
        if (row.at < kHeaderBytes)
            bytes[row.at] = row.value;
        const ParsedHeader parsed = parseHeader({bytes.data(), row.keep});
        EXPECT_EQ(parsed.header.has_value(), row.accepted);
        if (!row.accepted) {
            EXPECT_EQ(parsed.problem, row.problem);
        }
    }
}

TEST(ToolFileFormat, EveryAcceptedHeaderIsOneTheLibraryCanDeriveFrom) {
    // Parameters the library refuses would end a decryption on a failed derivation rather
    // than on a damaged file.
    HeaderBytes bytes = validHeader();
    int accepted = 0;
    for (int log2N = 0; log2N < 256; ++log2N) {
        for (int r = 0; r < 256; ++r) {
            for (int p = 0; p < 256; ++p) {
                bytes[9] = static_cast<unsigned char>(log2N);
                bytes[10] = static_cast<unsigned char>(r);
                bytes[11] = static_cast<unsigned char>(p);
                if (!parseHeader(bytes).header)
                    continue;
                ++accepted;
                // With no output, the library only checks the parameters.
                ASSERT_EQ(EVP_PBE_scrypt(nullptr, 0, nullptr, 0, std::uint64_t{1} << log2N, r, p,
                                         kMaxKdfMemory, nullptr, 0),
                          1)
                    << "log2(N) " << log2N << ", r " << r << ", p " << p;
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

TEST(ToolFileFormat, WhatIsWrittenCanBeReadOrIsRefusedUpFront) {
    struct Row {
        KdfParams kdf;
        bool written;
    };
    const Row rows[] = {
        {{15, 8, 1}, true},  // what the command line writes
        {{10, 1, 1}, true},  // the cheapest
        {{14, 8, 8}, true},  // all the work allowed
        {{15, 9, 1}, false}, // more memory than a reader allows, though the library takes it
        {{14, 8, 9}, false}, // more work than a reader allows
        {{16, 1, 1}, false}, // N >= 2^(16 r), which scrypt forbids
        {{9, 8, 1}, false},  // cheaper than any writer of the format
    };
    const std::string plain = patterned(kChunkBytes + 10);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "log2(N) " << int(row.kdf.log2N) << ", r "
                                          << int(row.kdf.r) << ", p " << int(row.kdf.p));
        MemFile in, sealed, opened;
        ASSERT_EQ(::write(in.fd.get(), plain.data(), plain.size()), ssize_t(plain.size()));
        in.rewind();
        try {
            encryptStream(in.fd.get(), sealed.fd.get(), kKey, kIv, row.kdf);
            EXPECT_TRUE(row.written) << "written";
        } catch (const Failure& error) {
            EXPECT_FALSE(row.written) << error.what();
            EXPECT_EQ(in.offset(), 0);
            EXPECT_EQ(sealed.contents(), "");
            continue;
        }
        sealed.rewind();
        Decryption decryption = Decryption::open(sealed.fd.get(), kKey, kIv);
        decryption.run(sealed.fd.get(), opened.fd.get());
        EXPECT_TRUE(opened.contents() == plain);
    }
}

TEST(ToolFileFormat, WrongKeyOrIvIsRefusedBeforeTheBodyIsRead) {
    // A real header followed by garbage: only reading the body could notice the garbage.
    const HeaderBytes header = validHeader();
    MemFile file;
    ASSERT_EQ(::write(file.fd.get(), header.data(), header.size()), ssize_t(header.size()));
    const std::string garbage = patterned(3 * kChunkBytes);
    ASSERT_EQ(::write(file.fd.get(), garbage.data(), garbage.size()), ssize_t(garbage.size()));

    struct Row {
        const char* what;
        std::string key, iv;
    };
    const Row rows[] = {
        {"wrong key", kKey + "!", kIv},
        {"wrong IV", kKey, "0123456789ABCDEX"},
        {"key and IV split elsewhere", kKey + "0", "123456789ABCDEF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        file.rewind();
        try {
            Decryption::open(file.fd.get(), row.key, row.iv);
            ADD_FAILURE() << "accepted";
        } catch (const StreamError& error) {
            EXPECT_EQ(error.kind(), Kind::Rejected);
        }
        EXPECT_EQ(file.offset(), off_t(kHeaderBytes));
    }

    // The right key gets past the header, and the garbage is refused only then.
    file.rewind();
    Decryption decryption = Decryption::open(file.fd.get(), kKey, kIv);
    EXPECT_EQ(file.offset(), off_t(kHeaderBytes));
    MemFile out;
    try {
        decryption.run(file.fd.get(), out.fd.get());
        ADD_FAILURE() << "garbage accepted";
    } catch (const StreamError& error) {
        EXPECT_EQ(error.kind(), Kind::Rejected);
    }
}

// Writes DATA into a pipe in odd pieces from another thread; returns the read end.
UniqueFd feedInPieces(const std::string& data, std::jthread& writer) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    writer = std::jthread([&data, fd = ends[1]] {
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t piece = std::min<std::size_t>(4093, data.size() - at);
            const ssize_t n = ::write(fd, data.data() + at, piece);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    return readEnd;
}

TEST(ToolFileFormat, StreamsFromPipesThatDeliverInPieces) {
    // Short reads must not be taken for the end: 3 full chunks and a partial one.
    const std::string plain = patterned(3 * kChunkBytes + 1000);
    // Should a stream stop early, the writer sees a closed pipe rather than killing us.
    ::signal(SIGPIPE, SIG_IGN);
    std::jthread writer;
    MemFile sealed, opened;
    {
        UniqueFd in = feedInPieces(plain, writer);
        encryptStream(in.get(), sealed.fd.get(), kKey, kIv);
        writer.join();
    }
    const std::string encrypted = sealed.contents();
    EXPECT_EQ(encrypted.size(), kHeaderBytes + plain.size() + 4 * kTagBytes);
    {
        UniqueFd in = feedInPieces(encrypted, writer);
        Decryption decryption = Decryption::open(in.get(), kKey, kIv);
        decryption.run(in.get(), opened.fd.get());
        writer.join();
    }
    EXPECT_TRUE(opened.contents() == plain);
}

} // namespace
