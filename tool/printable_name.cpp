#include "printable_name.hpp"

#include <cstdint>

namespace kalvento::tool {

namespace {

// The length of the well-formed UTF-8 sequence at the start of TEXT, and its code point;
// 0 when it starts with a byte that cannot begin one there (stray continuation, overlong
// form, surrogate, beyond U+10FFFF, cut short).
std::size_t decodeOne(std::string_view text, std::uint32_t& codePoint) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((at(i) & 0xc0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (at(i) & 0x3f);
    }
    return length;
}

// Characters that print nothing, yet move or break the text around them or tell two names
// apart unseen: C1 controls (terminals take U+009B as the start of a sequence), the soft
// hyphen, the bidirectional marks, embeddings, overrides and isolates (which can show a
// name or its digits reversed), the zero-width spaces and joiners, the word joiner and the
// invisible operators, the line and paragraph separators, and the byte order mark.
bool hidden(std::uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0xad || codePoint == 0x61c ||
           (codePoint >= 0x200b && codePoint <= 0x200f) || codePoint == 0x2028 ||
           codePoint == 0x2029 || (codePoint >= 0x202a && codePoint <= 0x202e) ||
           (codePoint >= 0x2060 && codePoint <= 0x2064) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0xfeff;
}

} // namespace

std::string printableName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    const auto escape = [&out](unsigned char byte) {
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x80) {
            if (byte == '\n')
                out += "\\n";
            else if (byte == '\r')
                out += "\\r";
            else if (byte == '\t')
                out += "\\t";
            else if (byte == '\\')
                out += "\\\\";
            else if (byte < 0x20 || byte == 0x7f)
                escape(byte);
            else
                out.push_back(name[i]);
            ++i;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = decodeOne(name.substr(i), codePoint);
        if (length == 0) {
            // Each byte on its own: the next one may start a character of its own.
            escape(byte);
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < length; ++k) {
            if (hidden(codePoint))
                escape(static_cast<unsigned char>(name[i + k]));
            else
                out.push_back(name[i + k]);
        }
        i += length;
    }
    return out;
}

} // namespace kalvento::tool
