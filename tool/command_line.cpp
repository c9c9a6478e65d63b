/*
 * Turns the arguments after the program name into a Request by reading them as option and value
 * pairs. It then checks them in a fixed order: first the mode, then whether key, IV and file name
 * are all present, then their lengths. usage and take throw UsageError carrying the usage line,
 * and the length checks throw Failure. Key and IV texts are wiped by WipedAtExit guards while
 * parsing and by Request's destructor afterwards, and hideSecretArguments overwrites them in the
 * caller's argument array.
 */
#include "command_line.hpp"

#include "failure.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace kalvento::tool {

namespace {

constexpr std::string_view kUsage =
    "usage: kalvento --mode genkey|geniv, or kalvento --mode crypt|decrypt --key KEY --iv IV "
    "--filename PATH";

[[noreturn]] void usage(std::string_view problem) {
    throw UsageError(std::string(problem) + "; " + std::string(kUsage));
}

void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
}

// A key or IV text that parsing took is wiped however parsing ends.
class WipedAtExit {
  public:
    explicit WipedAtExit(std::optional<std::string>& text) : text_(text) {}
    ~WipedAtExit() {
        if (text_)
            wipe(*text_);
    }
    WipedAtExit(const WipedAtExit&) = delete;
    WipedAtExit& operator=(const WipedAtExit&) = delete;

  private:
    std::optional<std::string>& text_;
};

// A second occurrence is refused before its value is looked at, so --key given twice fails as
// repeated even when the second one has no value.
void take(std::optional<std::string>& slot, std::string_view option, const char* value) {
    if (slot)
        usage("option " + std::string(option) + " given twice");
    if (!value)
        usage("option " + std::string(option) + " needs a value");
    slot = value;
}

} // namespace

Request parseCommandLine(std::span<const char* const> args) {
    std::optional<std::string> mode, key, iv, filename;
    // The guards are declared after the optionals, so they are destroyed first and wipe the texts
    // before the strings go, whether parsing returns or throws.
    const WipedAtExit keyWiped(key), ivWiped(iv);
    // Steps in pairs: each option takes the next argument as its value, even one that looks like
    // an option. For {--mode, genkey, --key} the last option has no partner, value is null, and
    // take reports that it needs a value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        const char* value = i + 1 < args.size() ? args[i + 1] : nullptr;
        if (option == "--mode")
            take(mode, option, value);
        else if (option == "--key")
            take(key, option, value);
        else if (option == "--iv")
            take(iv, option, value);
        else if (option == "--filename")
            take(filename, option, value);
        else
            usage("unknown option or stray argument");
    }

    if (!mode)
        usage("option --mode is missing");
    Request request;
    // genkey and geniv need nothing else, so any key, IV or file name given with them is refused
    // rather than ignored.
    if (*mode == "genkey" || *mode == "geniv") {
        if (key || iv || filename)
            usage("--mode " + *mode + " takes no other option");
        request.mode = *mode == "genkey" ? Mode::GenKey : Mode::GenIv;
        return request;
    }
    if (*mode == "crypt")
        request.mode = Mode::Crypt;
    else if (*mode == "decrypt")
        request.mode = Mode::Decrypt;
    else
        usage("unknown mode");

    if (!key)
        usage("option --key is missing");
    if (!iv)
        usage("option --iv is missing");
    if (!filename)
        usage("option --filename is missing");
    // Lengths are checked only after all three options are present, so a missing option is
    // reported before a wrong length.
    if (key->size() < kMinKeyBytes)
        throw Failure("the key must be at least 16 bytes long");
    if (iv->size() != kIvBytes)
        throw Failure("the IV must be exactly 16 bytes long");
    if (filename->empty())
        throw Failure("the file name is empty");

    request.key = std::move(*key);
    request.iv = std::move(*iv);
    request.filename = std::move(*filename);
    return request;
}

void hideSecretArguments(std::span<char* const> args) {
    // The condition i + 1 < size skips a trailing option that has no value. Only the values of
    // --key and --iv are cleansed, in place, over their string length.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string_view option = args[i];
        if (option == "--key" || option == "--iv")
            OPENSSL_cleanse(args[i + 1], std::strlen(args[i + 1]));
    }
}

Request::~Request() {
    wipe(key);
    wipe(iv);
}

} // namespace kalvento::tool
