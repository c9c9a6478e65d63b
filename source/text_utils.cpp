#include "text_utils.hpp"

#include <glib.h>

#include "glib_ptr.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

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

// One line of a text: its characters, then its line end.
struct Line {
    size_t begin = 0; // its first byte
    size_t end = 0;   // one past its last character
    size_t next = 0;  // one past its line end
};

// The length of the line end at AT, as a label breaks lines: LF, CR, CR LF, and the line
// and paragraph separators U+2028 and U+2029. 0 where none starts.
size_t lineEndAt(std::string_view text, size_t at) {
    switch (text[at]) {
    case '\n':
        return 1;
    case '\r':
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    case '\xE2':
        return text.substr(at, 3) == "\u2028" || text.substr(at, 3) == "\u2029" ? 3 : 0;
    default:
        return 0;
    }
}

// Where LINE ends once cut to MAX_CHARS characters, never inside one; LINE's own end when it
// fits. A byte that begins no character counts as one (it is shown as U+FFFD).
size_t cutPoint(std::string_view text, const Line& line, size_t max_chars) {
    size_t at = line.begin;
    for (size_t chars = 0; at < line.end && chars < max_chars; ++chars) {
        const gunichar c =
            g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(line.end - at));
        at += c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)
                  ? 1
                  : static_cast<size_t>(g_utf8_skip[static_cast<unsigned char>(text[at])]);
    }
    return std::min(at, line.end);
}

std::string hiddenNote(size_t hidden) {
    // The window clips only texts that went to standard output whole; how much of the
    // tool's output the runner dropped, it says in a closing line of its own.
    return "[" + std::to_string(hidden) + " bytes not shown here; standard output has them]";
}

} // namespace

std::string clippedForLabel(std::string_view text, size_t max_lines, size_t max_line_chars) {
    // One pass: the first lines, as many as may be shown, and the last few.
    std::vector<Line> head;
    std::deque<Line> tail;
    size_t count = 0;
    bool all_fit = true;
    for (size_t begin = 0, at = 0;; ++at) {
        const size_t end_length = at < text.size() ? lineEndAt(text, at) : 0;
        if (at < text.size() && end_length == 0)
            continue;
        const Line line{begin, at, at + end_length};
        if (++count <= max_lines) {
            head.push_back(line);
            all_fit = all_fit && cutPoint(text, line, max_line_chars) == line.end;
        }
        tail.push_back(line);
        if (tail.size() > kClosingLines + 1)
            tail.pop_front();
        if (at == text.size())
            break;
        at = line.next - 1;
        begin = line.next;
    }
    if (count <= max_lines && all_fit)
        return std::string(text);

    // The closing lines stay when they fit whole, and so does the empty line after a final
    // line end; a row is left for the first line and one for the note.
    std::vector<Line> closing;
    size_t kept = 0;
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        const size_t index = count - 1 - static_cast<size_t>(it - tail.rbegin());
        if (index == 0 || closing.size() + 3 > max_lines)
            break;
        const bool final_empty = index == count - 1 && it->begin == it->end;
        if (!final_empty) {
            if (kept == kClosingLines || cutPoint(text, *it, max_line_chars) != it->end)
                break;
            ++kept;
        }
        closing.insert(closing.begin(), *it);
    }
    const size_t closing_begin = closing.empty() ? text.size() : closing.front().begin;

    // Every line shown is one row, and so is each note of what is not.
    std::string clipped;
    size_t rows = 0;
    size_t hidden = 0;
    const auto addRow = [&](std::string_view row) {
        if (rows++ > 0)
            clipped += '\n';
        clipped += row;
    };
    const auto show = [&](std::string_view row) {
        if (hidden > 0)
            addRow(hiddenNote(std::exchange(hidden, 0)));
        addRow(row);
    };
    const size_t reserved = closing.size() + 1;
    size_t shown_up_to = 0;
    for (const Line& line : head) {
        if (line.begin >= closing_begin || rows + (hidden > 0 ? 2 : 1) + reserved > max_lines)
            break;
        const size_t cut = cutPoint(text, line, max_line_chars);
        show(text.substr(line.begin, cut - line.begin));
        hidden += line.end - cut;
        shown_up_to = line.next;
    }
    hidden += closing_begin - std::min(closing_begin, shown_up_to);
    for (const Line& line : closing)
        show(text.substr(line.begin, line.end - line.begin));
    if (hidden > 0)
        addRow(hiddenNote(hidden));
    return clipped;
}

} // namespace kalvento
