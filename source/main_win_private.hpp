// What the main window's own files share, and nobody else uses.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace kalvento {

inline constexpr std::string_view kChooseFileError = "Error on choose file: ";

// FIRST, SECOND and a line feed on stdout, as one line: the workers print there too.
void printLine(std::string_view first, std::string_view second = {});

inline void printChooseFileError(std::string_view message) {
    printLine(kChooseFileError, message);
}

// FILE's local path; empty when it has none.
std::string localPath(GFile* file);

} // namespace kalvento
