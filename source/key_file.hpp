// The key file: a compact JSON object {"iv":"...","key":"..."}. No GTK here. The reader
// is key_file_reader.cpp, the writer key_file_writer.cpp.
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

// Something took the chosen name before the new key file could; it was left alone.
class KeyFileExists : public KeyFileError {
  public:
    using KeyFileError::KeyFileError;
};

// The exact bytes of a key file holding KEY and IV.
std::string keyFileText(std::string_view key, std::string_view iv);

// Reads a key file's content: UTF-8 checks, one JSON object, string members "key", "iv".
KeyAndIv parseKeyFile(std::string_view content);

// Reads the file at PATH whole, then parses it. Anything but a regular file is refused
// before it is opened for reading, and a file replaced meanwhile is refused too.
KeyAndIv loadKeyFile(const std::string& path);

// Where the text waits until it is whole and on disk: a file without a name, or, where the
// file system has none, a hidden random name in the same folder.
enum class Staging { unnamed, hidden };

// Creates PATH, which must not exist yet, holding BYTES. The file is private to the user
// (0600), never replaces or follows anything at PATH, and takes the name only once it is
// complete and flushed: on failure nothing is left, under PATH or under a hidden name.
// KeyFileExists when PATH was taken meanwhile. STAGING is for tests of the fallback.
void writeNewKeyFile(const std::string& path, std::string_view bytes,
                     Staging staging = Staging::unnamed);

} // namespace kalvento
