#pragma once
// Helpers shared by the test executables.

#include "utils/Types.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

// The limit of a wait for an event that takes milliseconds: generous, because other tests may keep
// the machine busy. Reaching it means the event does not come.
inline constexpr std::chrono::seconds patience{60};

// A fresh folder under the build tree's test area, removed again when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const Path& path() const { return path_; }
    Path operator/(const std::string& name) const { return path_ / name; }

private:
    Path path_;
};

// Writes a file (creating folders) for a test fixture.
void writeFile(const Path& path, const std::string& content);
std::string readFile(const Path& path);
// Every regular file below the folder with its bytes (a state folder: the database, its journal
// and write-ahead log).
std::vector<std::pair<Path, std::string>> filesBelow(const Path& folder);
// The names of the entries in the folder (not below it), sorted.
std::vector<std::string> namesIn(const Path& folder);
// The permission bits of a file or folder (of a link itself, not its target); throws when it is missing.
unsigned fileMode(const Path& path);

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    bool hadValue_;
    std::string oldValue_;
};

// Runs a shell command line (test tooling only) and returns its standard output.
std::string runCommand(const std::string& commandLine, int* exitCode = nullptr);

// Runs the action with the process's standard output (standard error) sent to a file and returns
// what it wrote there.
std::string captureStdout(const std::function<void()>& action);
std::string captureStderr(const std::function<void()>& action);

} // namespace qs::test
