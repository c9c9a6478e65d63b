// Any bytes a user might pick as a key file: the reader either gives two texts or throws
// KeyFileError, and whatever it gives survives a save and a second read unchanged.
#include "key_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    kalvento::KeyAndIv first;
    try {
        first = kalvento::parseKeyFile(content);
    } catch (const kalvento::KeyFileError&) {
        return 0;
    }
    const kalvento::KeyAndIv again =
        kalvento::parseKeyFile(kalvento::keyFileText(first.key, first.iv));
    if (again.key != first.key || again.iv != first.iv)
        std::abort();
    return 0;
}
