// File names as the tool's messages show them.
#pragma once

#include <string>
#include <string_view>

namespace kalvento::tool {

// NAME with its control characters (C0, DEL, and C1 as UTF-8) written as escapes such as
// \n and \x1b, so that a message naming it stays one line of text that reaches a terminal
// or a window as nothing but text. Every other byte is kept.
std::string printableName(std::string_view name);

} // namespace kalvento::tool
