#pragma once
// Looking at programs the tests start, and at the files they write: the engine program of this
// build, the lines of a file, and processes as /proc shows them.

#include "utils/Types.h"

#include <boost/filesystem/directory.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qs::test {

// The engine program built beside the tests, in its test build (testbin/): the same program, which
// also takes the test switches of tests/helpers/EngineTestSwitches.cpp (QS_SUPERVISOR_CHILD,
// QS_SERVICE_MANAGER, QS_SUPERVISOR_TIME_SCALE, ...) from its environment.
inline std::string engineProgramPath() {
    const char* binaryDir = std::getenv("QS_BINARY_DIR");
    return std::string(binaryDir ? binaryDir : ".") + "/testbin/Quillstone-Core";
}

// The lines of a text file; none when it is missing.
inline std::vector<std::string> fileLines(const Path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path.string());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of a text (a program's output).
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const auto& line : lines) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// The state letter and parent of a process from /proc/<pid>/stat; false when there is none.
inline bool processStat(int pid, char& state, int& parent) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    const size_t close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) {
        return false;
    }
    std::istringstream rest(content.substr(close + 2));
    rest >> state >> parent;
    return true;
}

// Whether the process runs: neither gone nor a zombie waiting for its parent.
inline bool processRunning(int pid) {
    char state = 0;
    int parent = 0;
    return processStat(pid, state, parent) && state != 'Z';
}

// The running children of a process.
inline std::vector<int> childProcessesOf(int parent) {
    std::vector<int> children;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (processStat(std::stoi(name), state, ppid) && ppid == parent && state != 'Z') {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

} // namespace qs::test
