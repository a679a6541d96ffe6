#include "utils/CliArgs.h"

#include "utils/StartArgs.h"

#include <cstdlib>
#include <cstring>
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
    int cli = 1;
    while (cli < count && std::strcmp(vector[cli], "cli") != 0) {
        ++cli;
    }
    if (cli + 1 >= count) {
        return;
    }
    command = vector[cli + 1];
    const int start = cli + 1;  // the command stands where a program name would
    const int tailCount = count - start;
    const char* const* tail = vector + start;

    int first = 1;
    if (const char* options = optionsOf(command)) {
        first = getopt(tailCount, tail, options, [this](char letter, const char* argument) {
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
                case 'v': version = std::atoi(text.c_str()); break;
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
            } else if (command == "cloudfs" && letter == 't') {
                reentrantToken = text;
            }
        }, 1);
    }
    const auto positional = [&](int offset) -> const char* {
        const int index = first + offset;
        return index < tailCount ? tail[index] : nullptr;
    };
    const auto takePath = [&](int offset, std::string& member, const char* name) {
        if (const char* value = positional(offset)) {
            member = value;
            checkPathArgument(member, name);
        }
    };

    if (command == "cp" || command == "ren") {
        takePath(0, sourcePath, "sourcePath");
        takePath(1, targetPath, "targetPath");
    } else if (command == "cloudfs") {
        if (const char* url = positional(0)) {
            sourcePath = url;
        }
        takePath(1, targetPath, "path");
    } else if (command == "encpwd") {
        if (const char* value = positional(0)) {
            password = value;
        }
    } else if (command == "hash") {
        if (const char* value = positional(0)) {
            hashName = value;
        }
    } else if (optionsOf(command) != nullptr) {
        takePath(0, sourcePath, "path");
    }
}

} // namespace qs
