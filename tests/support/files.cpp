/*
 * Test helpers that change process state for one scope and undo it in their destructors: a
 * temporary folder deleted with everything in it, the PATH variable, and the file-size limit with
 * its signal. The remaining functions read and write whole files, list a folder, build patterned
 * data, look up an error number's text and read the process's peak memory.
 */
#include "files.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace harness {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so name ends up as the folder it created.
    std::string name = (fs::temp_directory_path() / "kalvento-test-XXXXXX").string();
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take write or search permission away from folders; give it back first.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Errors from the permission pass are dropped; only remove_all's result is reported.
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec)
        std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

PathGuard::PathGuard() {
    if (const char* value = std::getenv("PATH"))
        saved_ = value;
}

PathGuard::~PathGuard() {
    if (saved_)
        set(*saved_);
    else
        unset();
}

void PathGuard::set(const std::string& value) {
    setenv("PATH", value.c_str(), 1);
}

void PathGuard::unset() {
    unsetenv("PATH");
}

// When PATH was unset at construction, folder alone becomes PATH.
void PathGuard::prepend(const std::string& folder) const {
    set(saved_ ? folder + ":" + *saved_ : folder);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
        std::perror("getrlimit");
        std::abort();
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
        std::perror("setrlimit");
        std::abort();
    }
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
}

std::string writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::set<std::string> names(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.insert(entry.path().filename().string());
    return found;
}

std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 131 + i / 251);
    return data;
}

std::string systemText(int err) {
    return std::system_category().message(err);
}

long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace harness
