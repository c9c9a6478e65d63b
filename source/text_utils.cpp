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

namespace {

// The runner and the job end a long text with what matters most: how much of the tool's
// output was left out, and what stopped the tool.
constexpr size_t kClosingLines = 2;

// Where TEXT ends once cut to MAX_LINES lines and MAX_BYTES bytes: at a line end where one
// is near, never inside a character. TEXT's size when all of it fits.
size_t fittingEnd(std::string_view text, size_t max_lines, size_t max_bytes) {
    size_t end = 0;
    size_t lines = 1;
    while (end < text.size() && end < max_bytes) {
        if (text[end] == '\n' && ++lines > max_lines)
            break;
        ++end;
    }
    if (end == text.size())
        return end;
    // Prefer a whole last line; otherwise step back out of a multi-byte character.
    if (end > 0 && text[end] != '\n') {
        const size_t line_end = text.rfind('\n', end - 1);
        if (line_end != std::string_view::npos && line_end >= end / 2)
            end = line_end;
        else
            while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
    }
    return end;
}

} // namespace

std::string clippedForLabel(std::string_view text, size_t max_lines, size_t max_bytes) {
    if (fittingEnd(text, max_lines, max_bytes) == text.size())
        return std::string(text);
    // The closing lines stay whole as long as they are short and leave a line for the start.
    size_t closing = text.size();
    size_t closing_lines = 0;
    while (closing_lines < kClosingLines && closing_lines + 1 < max_lines && closing > 0) {
        const size_t line_start = text.rfind('\n', closing - 1);
        if (line_start == std::string_view::npos || text.size() - line_start > max_bytes / 4)
            break;
        closing = line_start;
        ++closing_lines;
    }
    const std::string_view head = text.substr(0, closing);
    const size_t end =
        fittingEnd(head, max_lines - closing_lines, max_bytes - (text.size() - closing));
    // The window clips only texts that went to standard output whole; how much of the
    // tool's output the runner dropped, it says in a closing line of its own.
    std::string clipped(head.substr(0, end));
    clipped +=
        "\n[" + std::to_string(closing - end) + " bytes not shown here; standard output has them]";
    clipped += text.substr(closing);
    return clipped;
}

} // namespace kalvento
