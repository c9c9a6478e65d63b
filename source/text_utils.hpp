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

} // namespace kalvento
