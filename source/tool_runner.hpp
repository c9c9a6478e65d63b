// Runs the external kalvento tool as a child process. No GTK here.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalvento {

struct ToolResult {
    int status = 0;     // exit code, 128 + signal number, or -1 if unknown; no caller relies on it
    int signal = 0;     // the signal that ended the tool, 0 if it exited by itself
    int waitError = 0;  // why how it ended could not be learnt (waitpid's error), 0 if it was
    std::string output; // standard output and standard error, interleaved, raw bytes
};

// The tool could not be started: not on PATH, not executable, or no process.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How much of a tool's output a run keeps: a tool that prints without end must not take
// the memory of the whole application.
inline constexpr size_t kKeptOutputBytes = 8u << 20;

// Looks NAME up in the directories of SEARCH_PATH (a PATH value; null means PATH is
// unset and finds nothing). Only absolute entries are searched: an empty or relative entry
// points into the working directory, which a job moves to the chosen file's folder, and a
// tool planted there would get the key. The first regular file that the user may execute
// wins.
std::optional<std::string> findOnPath(std::string_view name, const char* search_path);

// Runs args[0] (a bare name, looked up on $PATH) with args[1..], reading /dev/null, and
// returns its exit status and what it wrote to standard output and standard error. Output
// past KEEP_BYTES is read and dropped, so the tool never blocks, and one line at the end
// says how many bytes were left out. Blocks until the tool has closed its output and ended.
// Throws ToolError when it cannot be started.
ToolResult runTool(const std::vector<std::string>& args, size_t keep_bytes = kKeptOutputBytes);

// "TOOL was stopped by signal N (SIGNAME)", with "unknown" for a number without a name.
std::string stoppedBySignal(std::string_view tool, int signal);

// The line that tells how RESULT's run failed although the tool may have said nothing: it
// was stopped by a signal, or how it ended could not be learnt. Empty when it exited by
// itself.
std::string endingFailure(std::string_view tool, const ToolResult& result);

} // namespace kalvento
