// Small text rules shared by the window and the jobs. No GTK here.
#pragma once

#include <string>
#include <string_view>

namespace kalvento {

// Removes bytes found in SET from the front, then from the back; nothing inside.
std::string trimEnds(std::string_view text, std::string_view set);

// The folder that holds PATH, by the job's rule: trailing slashes ignored, "." for a
// path without a folder, "/" for the root.
std::string directoryPart(std::string_view path);

// TEXT as valid UTF-8: each invalid sequence becomes U+FFFD, nothing is dropped.
std::string validUtf8(std::string_view text);

// TEXT cut down to what a label can lay out at once: at most MAX_LINES lines (at least 2),
// each of at most MAX_LINE_CHARS characters, counting every line end that a label breaks
// at (LF, CR, CR LF, U+2028, U+2029). A line saying how many bytes are not shown stands
// where anything was left out; nothing is cut inside a character, and the text's last two
// lines stay at the end when they fit. Texts within both bounds come back whole.
std::string clippedForLabel(std::string_view text, size_t max_lines, size_t max_line_chars);

} // namespace kalvento
