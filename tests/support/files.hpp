// Test support without GTK or GoogleTest: temp folders, PATH, whole files. Every test and
// benchmark uses these, so each idiom exists once.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace harness {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object
// goes, even where a test took away its own permissions.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Remembers PATH (set or unset) and gives it back when it goes.
class PathGuard {
  public:
    PathGuard();
    ~PathGuard();
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

    static void set(const std::string& value);
    static void unset();
    // FOLDER first, then PATH as it was when the guard was made.
    void prepend(const std::string& folder) const;

  private:
    std::optional<std::string> saved_;
};

// While alive, a write that would take a file past BYTES fails with "File too large": the
// soft limit is lowered and SIGXFSZ ignored. Both are given back when it goes.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

// Writes CONTENT (binary) to PATH, replacing it, and returns PATH.
std::string writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// The names in FOLDER, hidden ones included.
std::set<std::string> names(const std::string& folder);

// SIZE bytes in a pattern that repeats no short run, so a cut, a swap or a shift shows.
std::string patterned(std::size_t size);

// The system's text for the error number ERR, as the code under test prints it. Its words
// are the C library's, not ours to pin: they change between releases and locales.
std::string systemText(int err);

// The peak resident size of this process so far (VmHWM), in KiB; -1 if unknown.
long peakResidentKib();

} // namespace harness
