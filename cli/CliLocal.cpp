// hash, encpwd and getdeviceinfo: work on this computer only, without log-in or batch log.

#include "cli/CliCommands.h"
#include "cloud/ClientInfo.h"
#include "core/SettingsManager.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"
#include "utils/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace qs::cli {

namespace {

// Common failure end of the three commands: status 1 means the work itself threw, while the
// commands return 2 themselves for input they refuse.
int reportOnStderr(const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
    return 1;
}

} // namespace

int hash(const CliArgs& args) {
    // Checked before standard input is touched, so a wrong name ends with 2 and reads nothing.
    if (!crypto::HashInterface::isAvailable(args.hashName)) {
        std::fprintf(stderr, "hash: %s is not a hash this program computes; give md5, sha1 or sha256\n",
                     args.hashName.empty() ? "an empty name" : ("'" + util::shownText(args.hashName) + "'").c_str());
        std::fflush(stderr);
        return 2;
    }
    try {
        const crypto::Vstring digest = crypto::HashInterface::hashFile(args.hashName, stdin, 0, 0);
        printLine("{}", digest.toHexString());
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

// Also reads the share password for sharedLink. Only one trailing carriage return goes, so
// "abc\r\n" gives "abc" and other spaces stay. End of input and a blank line both give an empty
// string, which both callers refuse.
std::string inputLine() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

int encpwd(const CliArgs& args) {
    if (!args.password.empty()) {
        std::fputs("encpwd: a password on the command line is visible to every local user; give it on standard input\n",
                   stderr);
        return 2;
    }
    try {
        // One line: the password, without its line end.
        const std::string password = inputLine();
        if (password.empty()) {
            std::fputs("encpwd: no password on standard input\n", stderr);
            return 2;
        }
        const std::string key = crypto::md5Hex(password);
        const std::string text = crypto::encryptPassword(password, key);
        // Written with fputs, which adds no line end: a script capturing the output gets exactly
        // the text, the bar and the key.
        std::fputs((text + "|" + key).c_str(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

int getdeviceinfo() {
    try {
        // The configuration file's values (the account among them) as every cloud command reads them.
        svc<SettingsManager>()->reload();
        nlohmann::json record = svc<ClientInfo>()->getDeviceInfo();
        // The record is a local copy, so these edits change only what is printed. Erasing a key
        // that is absent does nothing.
        record.erase("deviceGuid");
        record.erase("deviceId");
        record["deviceName"] = ClientInfo::getHostName();
        // dump throws on a string that is not valid UTF-8; the handler below turns that into
        // status 1.
        printLine("{}", record.dump(4));
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

} // namespace qs::cli
