// File names as the tool's messages show them.
#pragma once

#include <string>
#include <string_view>

namespace kalvento::tool {

// NAME with its control characters (C0, DEL, C1), line separators, bidirectional controls
// and the bytes of anything that is not well-formed UTF-8 written as escapes such as \n and
// \x1b, and its backslashes doubled: a message naming it stays one line of text that
// reaches a terminal or a window as nothing but text, and two names never print alike.
// Every other character is kept.
std::string printableName(std::string_view name);

} // namespace kalvento::tool
