#include "utils/CliArgs.h"

#include "utils/StartArgs.h"
#include "utils/TimeUtil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace qs {

namespace {

struct CommandSyntax {
    std::string_view command;
    // Null for a command whose positionals stand right behind it.
    const char* options;
};

constexpr CommandSyntax commandsWithOptions[] = {
    {"ls", "vaAt:rd"}, {"cp", "rt:v:p"}, {"rm", "pt"}, {"stat", "t:v"},
    {"du", "s"},       {"mkdir", "f"},   {"share", "p:"}, {"cloudfs", "t:"},
};

// How many positional words each command takes: at least, at most. A command not listed here
// takes what it is given (unittest hands its words to the test runner).
struct PositionalCount {
    std::string_view command;
    int least;
    int most;
};

constexpr PositionalCount positionalCounts[] = {
    {"ls", 0, 1},  {"cp", 2, 2},    {"ren", 2, 2},      {"rm", 1, 1},       {"stat", 1, 1},
    {"df", 0, 0},  {"du", 1, 1},    {"mkdir", 1, 1},    {"selftest", 0, 0}, {"cloudfs", 0, 2},
    {"share", 1, 1}, {"scan", 0, 0}, {"encpwd", 0, 1},  {"hash", 1, 1},     {"getdeviceinfo", 0, 0},
};

const PositionalCount* positionalCountOf(std::string_view command) {
    for (const auto& count : positionalCounts) {
        if (count.command == command) {
            return &count;
        }
    }
    return nullptr;
}

// A time the service can be asked about: a date first ("2024-05-01", "2024-05-01 10:00:00",
// "2024-05-01T10:00:00Z"); anything else would be sent as the start of 1970.
bool isReadableTime(const std::string& text) {
    const bool datePart = text.size() >= 10 && std::isdigit(static_cast<unsigned char>(text[0])) && text[4] == '-' &&
                          text[7] == '-';
    return datePart && fromIsoString(text) > 0;
}

// -v of cp: 0 the current object, N the N-th stored version before it.
bool isVersionNumber(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the command word stands: behind "cli", else the first "hash" or "getdeviceinfo" among the
// engine's own words (the usage shows those two without "cli"); 0 when there is none.
int commandIndex(int count, const char* const* vector, bool& cliFound) {
    for (int i = 1; i < count; ++i) {
        if (std::strcmp(vector[i], "cli") == 0) {
            cliFound = true;
            return i + 1 < count ? i + 1 : 0;
        }
    }
    for (int i = 1; i < count; ++i) {
        const bool word = std::strcmp(vector[i], "hash") == 0 || std::strcmp(vector[i], "getdeviceinfo") == 0;
        if (word && std::strcmp(vector[i - 1], "-c") != 0) {
            return i;
        }
    }
    return 0;
}

const char* optionsOf(std::string_view command) {
    for (const auto& syntax : commandsWithOptions) {
        if (syntax.command == command) {
            return syntax.options;
        }
    }
    return nullptr;
}

} // namespace

void CliArgs::parse(int count, const char* const* vector) {
    argv = vector;
    argc = count;
    secrets.clear();
    bool cliFound = false;
    const int start = commandIndex(count, vector, cliFound);  // the command stands where a program name would
    if (start == 0) {
        bareCli = bareCli || cliFound;
        return;
    }
    command = vector[start];
    if (command == "--help" || command == "-h" || command == "?") {
        command = "help";
    }
    const auto refuse = [this](const std::string& text) {
        if (usageError.empty()) {
            usageError = text;
        }
    };
    const int tailCount = count - start;
    const char* const* tail = vector + start;
    // A secret's value lies in one of the tail's texts (an option's value may follow its letter).
    const auto secretAt = [&](const char* value) {
        if (value == nullptr || std::strcmp(value, "-") == 0) {
            return;
        }
        for (int index = 0; index < tailCount; ++index) {
            const char* text = tail[index];
            if (std::less_equal<const char*>()(text, value) && std::less_equal<const char*>()(value, text + std::strlen(text))) {
                secrets.emplace_back(start + index, static_cast<size_t>(value - text));
                return;
            }
        }
    };

    int first = 1;
    std::string fault;
    bool versionGiven = false;
    if (const char* options = optionsOf(command)) {
        first = getopt(tailCount, tail, options, [this, &refuse, &versionGiven, &secretAt](char letter, const char* argument) {
            const std::string text = argument ? argument : "";
            if (command == "ls") {
                switch (letter) {
                case 'v': includeVersions = true; break;
                case 'a': includeArchives = true; break;
                case 'A': includeVersions = includeArchives = true; break;
                case 't': pointInTime = text; break;
                case 'r': recursive = true; break;
                case 'd': dumpJson = true; break;
                default: break;
                }
            } else if (command == "cp") {
                switch (letter) {
                case 'r': recursive = true; break;
                case 't': pointInTime = text; break;
                case 'v':
                    versionGiven = true;
                    if (!isVersionNumber(text)) {
                        refuse(fmt::format("invalid version number '{}' for -v (0 is the current object, 1 the version before)", text));
                    }
                    version = std::atoi(text.c_str());
                    break;
                case 'p': showProgress = true; break;
                default: break;
                }
            } else if (command == "rm") {
                purge = purge || letter == 'p';
                trash = trash || letter == 't';
            } else if (command == "stat") {
                if (letter == 't') {
                    pointInTime = text;
                } else if (letter == 'v') {
                    includeVersions = true;
                }
            } else if (command == "du") {
                totalOnly = totalOnly || letter == 's';
            } else if (command == "mkdir") {
                force = force || letter == 'f';
            } else if (command == "share" && letter == 'p') {
                password = text;
                secretAt(argument);
            } else if (command == "cloudfs" && letter == 't') {
                reentrantToken = text;
                secretAt(argument);
            }
        }, 1, &fault);
        if (!fault.empty()) {
            refuse(fault);
        }
        // Only a lone "--" ends the options; the scan stops in front of any other "--word".
        const bool endMarker = first > 1 && std::strcmp(tail[first - 1], "--") == 0;
        if (!endMarker && first < tailCount && std::strncmp(tail[first], "--", 2) == 0) {
            refuse(fmt::format("unknown option '{}'", tail[first]));
        }
        if (purge && trash) {
            refuse("-p and -t exclude each other: rm either purges or moves to the trash");
        }
        if (!pointInTime.empty() && !isReadableTime(pointInTime)) {
            refuse(fmt::format("invalid time '{}' for -t (use YYYY-MM-DD, YYYY-MM-DD HH:MM:SS or "
                               "YYYY-MM-DDTHH:MM:SSZ)",
                               pointInTime));
        }
    }
    const auto positional = [&](int offset) -> const char* {
        const int index = first + offset;
        return index < tailCount ? tail[index] : nullptr;
    };
    const auto takePath = [&](int offset, std::string& member, const char* name) {
        if (const char* value = positional(offset)) {
            member = value;
            if (const std::string pathFault = pathArgumentFault(member, name); !pathFault.empty()) {
                refuse(pathFault);
            }
        }
    };

    if (command == "cp" || command == "ren") {
        takePath(0, sourcePath, "sourcePath");
        takePath(1, targetPath, "targetPath");
    } else if (command == "cloudfs") {
        if (const char* url = positional(0)) {
            sourcePath = url;
            secretAt(url);
        }
        takePath(1, targetPath, "path");
    } else if (command == "encpwd") {
        if (const char* value = positional(0)) {
            password = value;
            secretAt(value);
        }
    } else if (command == "hash") {
        if (const char* value = positional(0)) {
            hashName = value;
        }
    } else if (optionsOf(command) != nullptr) {
        takePath(0, sourcePath, "path");
    }

    // A version or a point in time is read from the cloud: only a download has one to choose.
    const bool download = sourcePath.starts_with("qsfs://") && !targetPath.empty() && !targetPath.starts_with("qsfs://");
    if (command == "cp" && !sourcePath.empty() && !targetPath.empty() && !download && (versionGiven || !pointInTime.empty())) {
        refuse(fmt::format("{} applies only to a download (a qsfs:// source and a local target)",
                           versionGiven ? "-v" : "-t"));
    }

    if (const PositionalCount* expected = positionalCountOf(command)) {
        const int given = std::max(0, tailCount - first);
        if (given > expected->most) {
            refuse(fmt::format("unexpected argument '{}' for {}", tail[first + expected->most], command));
        } else if (given < expected->least) {
            refuse(fmt::format("{} needs {} argument{}", command, expected->least, expected->least == 1 ? "" : "s"));
        }
    } else if (command != "unittest" && command != "help") {
        refuse(fmt::format("Unknown cli command '{}'", command));
    }
}

} // namespace qs
