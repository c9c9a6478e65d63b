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

// TEXT cut down to what a label can lay out at once: at most MAX_LINES lines and MAX_BYTES
// bytes, cut at a line end where one is near, never inside a character. A line saying how
// much is not shown takes the place of the cut, and the text's last two lines stay at the
// end when they are short. Shorter texts come back whole.
std::string clippedForLabel(std::string_view text, size_t max_lines, size_t max_bytes);

} // namespace kalvento
