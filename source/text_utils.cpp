#include "text_utils.hpp"

#include <glib.h>

#include "glib_ptr.hpp"

namespace kalvento {

std::string trimEnds(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

std::string directoryPart(std::string_view path) {
    if (path.empty())
        return ".";
    if (path.find_first_not_of('/') == std::string_view::npos)
        return "/";
    path.remove_suffix(path.size() - 1 - path.find_last_not_of('/'));
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    auto folder = path.substr(0, slash);
    // A folder made only of slashes, as in "//x", is the root: never hand chdir an empty name.
    const auto end = folder.find_last_not_of('/');
    if (end == std::string_view::npos)
        return "/";
    return std::string(folder.substr(0, end + 1));
}

std::string validUtf8(std::string_view text) {
    // GLib counts an embedded NUL as invalid too, so it becomes U+FFFD like the rest.
    const GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

std::string clippedForLabel(std::string_view text, size_t max_lines, size_t max_bytes) {
    size_t end = 0;
    size_t lines = 1;
    while (end < text.size() && end < max_bytes) {
        if (text[end] == '\n' && ++lines > max_lines)
            break;
        ++end;
    }
    if (end == text.size())
        return std::string(text);
    // Prefer a whole last line; otherwise step back out of a multi-byte character.
    if (end > 0 && text[end] != '\n') {
        const size_t line_end = text.rfind('\n', end - 1);
        if (line_end != std::string_view::npos && line_end >= end / 2)
            end = line_end;
        else
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
    }
    std::string clipped(text.substr(0, end));
    clipped += "\n[" + std::to_string(text.size() - end) +
               " more bytes not shown; the whole text is on standard output]";
    return clipped;
}

} // namespace kalvento
