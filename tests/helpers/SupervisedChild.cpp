// A stand-in for the backup process under the supervisor tests. Its folder (QS_SUPERVISED_CHILD_DIR,
// else the folder after "-c") holds:
//   plan  one line per start (the last line repeats): words run in order
//           print:<text>    a line on standard output, ended by CR LF
//           advance:<s>     adds s seconds to the file "advance" (the tests' clock)
//           exit:<code>     ends with that code
//           hang            waits until killed
//           serve           waits; SIGTERM ends it with 0
//   runs  written here: one line per start, "<monotonic ms>\t<pid>\t<arguments>\t<standard input>"
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

[[noreturn]] void waitForever() {
    for (;;) {
        pause();
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string folder;
    std::string arguments;
    bool slave = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        arguments += (i > 1 ? " " : "") + argument;
        if (argument == "-c" && i + 1 < argc) {
            folder = argv[i + 1];
        }
        slave = slave || argument == "-s";
    }
    if (const char* dir = std::getenv("QS_SUPERVISED_CHILD_DIR")) {
        folder = dir;
    }
    std::string input;
    if (slave) {
        std::getline(std::cin, input);
    }
    const size_t runNumber = linesOf(folder + "/runs").size();
    {
        std::ofstream runs(folder + "/runs", std::ios::app);
        runs << monotonicMs() << '\t' << getpid() << '\t' << arguments << '\t' << input << '\n';
    }
    const auto plan = linesOf(folder + "/plan");
    const std::string step = plan.empty() ? "serve" : plan[std::min(runNumber, plan.size() - 1)];
    std::istringstream words(step);
    for (std::string word; words >> word;) {
        if (word.rfind("print:", 0) == 0) {
            std::cout << word.substr(6) << "\r\n" << std::flush;
        } else if (word.rfind("advance:", 0) == 0) {
            std::ofstream(folder + "/advance", std::ios::app) << word.substr(8) << '\n';
        } else if (word.rfind("exit:", 0) == 0) {
            return std::atoi(word.c_str() + 5);
        } else if (word == "hang") {
            waitForever();
        } else if (word == "serve") {
            signal(SIGTERM, [](int) { _exit(0); });
            waitForever();
        }
    }
    return 0;
}
