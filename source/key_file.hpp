// The key file: a compact JSON object {"iv":"...","key":"..."}. No GTK here.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvento {

struct KeyAndIv {
    std::string key;
    std::string iv;
};

// Every key-file failure; what() is the text shown after "Error on choose file: ".
class KeyFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The exact bytes of a key file holding KEY and IV.
std::string keyFileText(std::string_view key, std::string_view iv);

// Reads a key file's content: UTF-8 checks, one JSON object, string members "key", "iv".
KeyAndIv parseKeyFile(std::string_view content);

// Reads the file at PATH whole, then parses it. Anything but a regular file is refused
// before a byte is read, and opening never waits (a FIFO without a writer).
KeyAndIv loadKeyFile(const std::string& path);

// Creates PATH, which must not exist yet, and writes BYTES into it. The file is private
// to the user (0600) and never replaces or follows anything at PATH.
void writeNewKeyFile(const std::string& path, std::string_view bytes);

} // namespace kalvento
