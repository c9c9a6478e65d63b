// Encryption and decryption of a whole stream, chunk by chunk, in fixed memory.
#pragma once

#include "file_format.hpp"

#include <exception>
#include <memory>
#include <string_view>

namespace kalvento::tool {

// Why a stream could not be processed. The caller knows the file names and words it.
class StreamError : public std::exception {
  public:
    enum class Kind {
        Read,     // reading the input failed; errnum says why
        Write,    // writing the output failed; errnum says why
        NotOurs,  // the input is no file of ours (or of another format version)
        Rejected, // wrong key or IV, or the file was changed, cut short or extended
        Library,  // the cipher library failed
    };
    StreamError(Kind kind, int errnum = 0) : kind_(kind), errnum_(errnum) {}
    Kind kind() const { return kind_; }
    int errnum() const { return errnum_; }
    const char* what() const noexcept override { return "stream error"; }

  private:
    Kind kind_;
    int errnum_;
};

// Reads IN to its end and writes the encrypted file to OUT, with a fresh salt. Throws
// Failure, before reading or writing anything, for KDF settings that a reader would refuse.
void encryptStream(int in, int out, std::string_view key, std::string_view iv,
                   const KdfParams& kdf = {});

// A decryption whose header has been read and whose key and IV have been checked against
// it: a wrong key or IV is refused by open() before one byte of the body is read.
class Decryption {
  public:
    static Decryption open(int in, std::string_view key, std::string_view iv);
    Decryption(Decryption&&) noexcept;
    ~Decryption();

    // Reads the rest of IN and writes the plaintext to OUT. What reaches OUT is not
    // trusted until this returns: a later chunk may still be refused.
    void run(int in, int out);

  private:
    struct State;
    explicit Decryption(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace kalvento::tool
