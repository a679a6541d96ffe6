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

// One parse of the tail behind the command word: the record being filled, the first refusal, and
// where the secrets lie.
struct TailParse {
    CliArgs& args;
    int start;
    int tailCount;
    const char* const* tail;
    int first = 1;
    bool versionGiven = false;

    void refuse(const std::string& text) const {
        if (args.usageError.empty()) {
            args.usageError = text;
        }
    }

    // A secret's value lies in one of the tail's texts (an option's value may follow its letter).
    void secretAt(const char* value) const {
        if (value == nullptr || std::strcmp(value, "-") == 0) {
            return;
        }
        for (int index = 0; index < tailCount; ++index) {
            const char* text = tail[index];
            if (std::less_equal<const char*>()(text, value) && std::less_equal<const char*>()(value, text + std::strlen(text))) {
                args.secrets.emplace_back(start + index, static_cast<size_t>(value - text));
                return;
            }
        }
    }

    const char* positional(int offset) const {
        const int index = first + offset;
        return index < tailCount ? tail[index] : nullptr;
    }

    void takePath(int offset, std::string& member, const char* name) const {
        if (const char* value = positional(offset)) {
            member = value;
            if (member.empty()) {
                refuse(fmt::format("the {} is empty: give one", name));
            }
            if (const std::string pathFault = pathArgumentFault(member, name); !pathFault.empty()) {
                refuse(pathFault);
            }
        }
    }
};

using OptionRule = void (*)(TailParse&, char letter, const char* value);
using PositionalRule = void (*)(TailParse&);

void lsOption(TailParse& p, char letter, const char* value) {
    CliArgs& a = p.args;
    switch (letter) {
    case 'v': a.includeVersions = true; break;
    case 'a': a.includeArchives = true; break;
    case 'A': a.includeVersions = a.includeArchives = true; break;
    case 't': a.pointInTime = value; break;
    case 'r': a.recursive = true; break;
    case 'd': a.dumpJson = true; break;
    default: break;
    }
}

void cpOption(TailParse& p, char letter, const char* value) {
    CliArgs& a = p.args;
    switch (letter) {
    case 'r': a.recursive = true; break;
    case 't': a.pointInTime = value; break;
    case 'v':
        p.versionGiven = true;
        if (!isVersionNumber(value)) {
            p.refuse(fmt::format("invalid version number '{}' for -v (0 is the current object, 1 the version before)", value));
        }
        a.version = std::atoi(value);
        break;
    case 'p': a.showProgress = true; break;
    default: break;
    }
}

void rmOption(TailParse& p, char letter, const char*) {
    p.args.purge = p.args.purge || letter == 'p';
    p.args.trash = p.args.trash || letter == 't';
}

void statOption(TailParse& p, char letter, const char* value) {
    if (letter == 't') {
        p.args.pointInTime = value;
    } else if (letter == 'v') {
        p.args.includeVersions = true;
    }
}

void duOption(TailParse& p, char letter, const char*) { p.args.totalOnly = p.args.totalOnly || letter == 's'; }

void mkdirOption(TailParse& p, char letter, const char*) { p.args.force = p.args.force || letter == 'f'; }

void shareOption(TailParse& p, char letter, const char* value) {
    if (letter == 'p') {
        p.args.password = value;
        p.secretAt(value);
    }
}

void cloudfsOption(TailParse& p, char letter, const char* value) {
    if (letter == 't') {
        p.args.reentrantToken = value;
        p.secretAt(value);
    }
}

void onePath(TailParse& p) { p.takePath(0, p.args.sourcePath, "path"); }

void sourceAndTarget(TailParse& p) {
    p.takePath(0, p.args.sourcePath, "source path");
    p.takePath(1, p.args.targetPath, p.args.command == "ren" ? "new name" : "target path");
}

void cloudLink(TailParse& p) {
    if (const char* url = p.positional(0)) {
        p.args.sourcePath = url;
        p.secretAt(url);
    }
    p.takePath(1, p.args.targetPath, "local path");
}

void passwordWord(TailParse& p) {
    if (const char* value = p.positional(0)) {
        p.args.password = value;
        p.secretAt(value);
    }
}

void hashWord(TailParse& p) {
    if (const char* value = p.positional(0)) {
        p.args.hashName = value;
    }
}

void nothing(TailParse&) {}

// The syntax of one command: its option letters (null: its words stand right behind it), how
// many positional words it takes, and what its options and words fill in.
struct CommandRule {
    std::string_view command;
    const char* options;
    int least;
    int most;
    OptionRule option;
    PositionalRule positionals;
};

constexpr CommandRule commandRules[] = {
    {"ls", "vaAt:rd", 0, 1, lsOption, onePath},
    {"cp", "rt:v:p", 2, 2, cpOption, sourceAndTarget},
    {"ren", nullptr, 2, 2, nullptr, sourceAndTarget},
    {"rm", "pt", 1, 1, rmOption, onePath},
    {"stat", "t:v", 1, 1, statOption, onePath},
    {"df", nullptr, 0, 0, nullptr, nothing},
    {"du", "s", 1, 1, duOption, onePath},
    {"mkdir", "f", 1, 1, mkdirOption, onePath},
    {"selftest", nullptr, 0, 0, nullptr, nothing},
    {"cloudfs", "t:", 0, 2, cloudfsOption, cloudLink},
    {"share", "p:", 1, 1, shareOption, onePath},
    {"scan", nullptr, 0, 0, nullptr, nothing},
    {"encpwd", nullptr, 0, 1, nullptr, passwordWord},
    {"hash", nullptr, 1, 1, nullptr, hashWord},
    {"getdeviceinfo", nullptr, 0, 0, nullptr, nothing},
};

const CommandRule* ruleOf(std::string_view command) {
    for (const auto& rule : commandRules) {
        if (rule.command == command) {
            return &rule;
        }
    }
    return nullptr;
}

// The options behind the command word, with what they exclude and what their values must be.
void parseOptions(TailParse& p, const CommandRule& rule) {
    std::string fault;
    p.first = getopt(p.tailCount, p.tail, rule.options,
                     [&p, &rule](char letter, const char* argument) { rule.option(p, letter, argument ? argument : ""); }, 1,
                     &fault);
    if (!fault.empty()) {
        p.refuse(fault);
    }
    // Only a lone "--" ends the options; the scan stops in front of any other "--word".
    const bool endMarker = p.first > 1 && std::strcmp(p.tail[p.first - 1], "--") == 0;
    if (!endMarker && p.first < p.tailCount && std::strncmp(p.tail[p.first], "--", 2) == 0) {
        p.refuse(fmt::format("unknown option '{}'", p.tail[p.first]));
    }
    const CliArgs& a = p.args;
    if (a.purge && a.trash) {
        p.refuse("-p and -t exclude each other: rm either purges or moves to the trash");
    }
    if (!a.pointInTime.empty() && !isReadableTime(a.pointInTime)) {
        p.refuse(fmt::format("invalid time '{}' for -t (use YYYY-MM-DD, YYYY-MM-DD HH:MM:SS or YYYY-MM-DDTHH:MM:SSZ)",
                             a.pointInTime));
    }
}

// How many positional words were given against what the command takes.
void checkPositionalCount(const TailParse& p, const CommandRule& rule) {
    const int given = std::max(0, p.tailCount - p.first);
    if (given > rule.most) {
        p.refuse(fmt::format("unexpected argument '{}' for {}", p.tail[p.first + rule.most], rule.command));
    } else if (given < rule.least) {
        p.refuse(fmt::format("{} needs {} argument{}", rule.command, rule.least, rule.least == 1 ? "" : "s"));
    }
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
    const CommandRule* rule = ruleOf(command);
    if (rule == nullptr) {
        // unittest hands its words to the test runner.
        if (command != "unittest" && command != "help" && usageError.empty()) {
            // An option in front of the command word: the usage puts it behind the word.
            usageError = command.starts_with("-")
                             ? fmt::format("'{}' stands where the command belongs: cli <command> [options] <arguments> "
                                           "(options go behind the command word)",
                                           command)
                             : fmt::format("Unknown cli command '{}'", command);
        }
        return;
    }
    TailParse tail{*this, start, count - start, vector + start};
    if (rule->options != nullptr) {
        parseOptions(tail, *rule);
    }
    rule->positionals(tail);
    // A version or a point in time is read from the cloud: only a download has one to choose.
    const bool download = sourcePath.starts_with("qsfs://") && !targetPath.empty() && !targetPath.starts_with("qsfs://");
    if (command == "cp" && !sourcePath.empty() && !targetPath.empty() && !download && (tail.versionGiven || !pointInTime.empty())) {
        tail.refuse(fmt::format("{} applies only to a download (a qsfs:// source and a local target)",
                                tail.versionGiven ? "-v" : "-t"));
    }
    checkPositionalCount(tail, *rule);
}

} // namespace qs
