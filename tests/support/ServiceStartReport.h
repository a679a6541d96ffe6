#pragma once
// What a service start command (-a) printed, read as its report.

#include <string>

namespace qs::test {

// The start command's report, after the lines that say what it waits for: an engine that is slow
// to fail gets "Waiting for the service's engine ..." (or passes on "The service's engine: ...")
// before the report, as documented.
inline std::string afterStartWaitLines(const std::string& output) {
    static const std::string waiting = "Waiting for the service's engine ";
    static const std::string passedOn = "The service's engine: ";
    size_t at = 0;
    while (output.compare(at, waiting.size(), waiting) == 0 || output.compare(at, passedOn.size(), passedOn) == 0) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return output.substr(at);
}

} // namespace qs::test
