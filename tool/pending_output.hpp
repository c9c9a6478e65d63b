// Where a result goes, and how it gets there without ever replacing a file.
#pragma once

#include "command_line.hpp"
#include "unique_fd.hpp"

#include <string>
#include <string_view>

namespace kalvento::tool {

// The output beside INPUT: crypt adds ".enc"; decrypt drops a final ".enc", or adds ".dec"
// when there is none to drop.
std::string outputPath(Mode mode, std::string_view input);

// A result being written to a temporary file (mode 0600, created exclusively) in the
// target's folder. publish() moves it to the target only if nothing is there, not even a
// dangling link; otherwise, and whenever it is dropped unpublished, the temporary file is
// removed. One at a time per process: the signal cleanup knows only the latest.
class PendingOutput {
  public:
    // Refuses at once when TARGET already exists or its folder cannot be written.
    explicit PendingOutput(std::string target);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    int fd() const { return file_.get(); }
    const std::string& target() const { return target_; }
    // The temporary file's name in the target's folder, while there is one.
    const std::string& tempName() const { return tempName_; }

    // Flushes the data to disk and moves it into place. Throws Failure, target untouched,
    // if the target appeared meanwhile or the data could not be written. Once the output
    // is in place the run is done: the signals that removePendingOutputOnSignals() handles
    // stay held, so one that comes now no longer ends the process.
    void publish();

  private:
    void discard() noexcept;

    std::string target_;
    std::string name_;
    UniqueFd folder_;
    bool canSyncFolder_ = false;
    UniqueFd file_;
    std::string tempName_;
};

// On SIGINT, SIGTERM, SIGHUP, SIGQUIT or any other signal that would end the process, the
// fault signals and every real-time signal included, removes the pending temporary file,
// then lets the signal end the process as usual. That takes in 32 and 33, which the C
// library keeps for itself and leaves uncaught, where signals::kReservedHandled. A second
// signal waits until the file is gone. Signals that are ignored when this is called stay
// ignored. SIGXFSZ is ignored, so that a file-size limit makes the write fail and the
// usual cleanup run.
void removePendingOutputOnSignals();

} // namespace kalvento::tool
