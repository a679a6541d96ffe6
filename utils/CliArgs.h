#pragma once
// The record of the command line's "cli <command> [options] [arguments]" tail: which command was
// asked for, its paths, flags and values. Filled once on the main thread at start-up and only
// read afterwards.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qs {

struct CliArgs {
    // The vector last given to parse; not owned: its owner keeps it alive.
    const char* const* argv = nullptr;
    int argc = 0;
    std::string command;
    bool includeVersions = false;
    bool includeArchives = false;
    std::string sourcePath;
    std::string targetPath;
    std::string pointInTime;
    std::string password;
    bool recursive = false;
    bool showProgress = false;
    int64_t version = 0;
    bool purge = false;
    bool trash = false;
    bool totalOnly = false;
    bool force = false;
    bool dumpJson = false;
    std::string reentrantToken;
    std::string hashName;
    // Set when the command line can't be run as written (an unknown option letter, "--word" or
    // command, a value that can't be read, a path that is no UTF-8 text, a missing or surplus
    // argument, options that exclude each other or that the copy's direction can't honour): the
    // text says what is wrong, and the command must not run.
    std::string usageError;
    // "cli" stood on the command line without a command word behind it.
    bool bareCli = false;
    // Where the last parsed vector holds secrets, as (index, offset of the value in that text):
    // cloudfs's link and -t session token, share's -p password, encpwd's password. A value "-"
    // (read from standard input) is none. The process hides them from other users.
    std::vector<std::pair<int, size_t>> secrets;

    // Fills the record from a whole command line (program name first). Members not assigned
    // keep their values, so a second parse adds to the first. "hash" and "getdeviceinfo" are
    // commands also without "cli" before them (as the usage shows them).
    void parse(int argc, const char* const* argv);
};

} // namespace qs
