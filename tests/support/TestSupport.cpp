/*
 * Gives tests scratch folders, file access, environment changes, shell commands and captured
 * output. TempDir and ScopedEnv undo their work in their destructors, so it is undone when an
 * exception unwinds the test too. Output capture points a descriptor at a file in a TempDir, runs
 * the action, puts the descriptor back and reads the file. Environment and descriptors belong to
 * the whole process, so other threads see these changes while they last.
 */
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace qs::test {

namespace {
Path testArea() {
    const char* configured = std::getenv("QS_TEST_TMP");
    return configured ? Path(configured) : fs::temp_directory_path() / "qs-tests";
}
} // namespace

TempDir::TempDir() {
    fs::create_directories(testArea());
    // Each % becomes a random hex digit, which keeps test programs running side by side in
    // separate folders.
    path_ = testArea() / fs::unique_path("t-%%%%-%%%%-%%%%");
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    boost::system::error_code error;
    // A test may have taken away the folder's own permissions, without which its entries can't be
    // removed. Errors go into the code because a destructor must not throw.
    fs::permissions(path_, fs::owner_all | fs::add_perms, error);
    fs::remove_all(path_, error);
}

void writeFile(const Path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream file(path.native(), std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) {
        throw std::runtime_error("Can't write test file " + path.string());
    }
}

// A file that can't be opened gives an empty string, not an exception.
std::string readFile(const Path& path) {
    std::ifstream file(path.native(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::pair<Path, std::string>> filesBelow(const Path& folder) {
    std::vector<std::pair<Path, std::string>> files;
    for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->status())) {
            files.emplace_back(it->path(), readFile(it->path()));
        }
    }
    return files;
}

std::vector<std::string> namesIn(const Path& folder) {
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned fileMode(const Path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("Can't read the mode of " + path.string());
    }
    // Drops the file type bits: 0100644 gives 0644.
    return status.st_mode & 07777;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name.c_str());
    // Tells an unset variable from one set to the empty string; oldValue_ is empty for both.
    hadValue_ = old != nullptr;
    oldValue_ = old ? old : "";
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_) {
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string runCommand(const std::string& commandLine, int* exitCode) {
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("Can't run " + commandLine);
    }
    std::string output;
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    // Waits for the command to end; the loop has read to the end of its output first, so it can't
    // hang on a full pipe.
    const int status = ::pclose(pipe);
    if (exitCode) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

namespace {

// What the action wrote to the stream (its FILE and descriptor) while it ran.
std::string captureStream(std::FILE* stream, int descriptor, const std::function<void()>& action) {
    TempDir folder;
    const Path file = folder / "captured";
    // Text buffered earlier must reach the old target, not the capture.
    std::fflush(stream);
    const int saved = ::dup(descriptor);
    std::FILE* target = std::fopen(file.c_str(), "w");
    if (saved < 0 || !target) {
        throw std::runtime_error("Can't redirect the stream");
    }
    ::dup2(::fileno(target), descriptor);
    std::fclose(target);
    struct Restore {
        std::FILE* stream;
        int descriptor;
        int saved;
        ~Restore() {
            // Flushed while the descriptor still leads to the file, or the buffered tail would
            // land in the restored stream.
            std::fflush(stream);
            ::dup2(saved, descriptor);
            ::close(saved);
        }
    };
    {
        // The inner scope ends before readFile, so the output is flushed and complete by then.
        Restore restore{stream, descriptor, saved};
        action();
    }
    return readFile(file);
}

} // namespace

std::string captureStdout(const std::function<void()>& action) {
    return captureStream(stdout, STDOUT_FILENO, action);
}

std::string captureStderr(const std::function<void()>& action) {
    return captureStream(stderr, STDERR_FILENO, action);
}

} // namespace qs::test
