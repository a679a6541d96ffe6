// hash, encpwd and getdeviceinfo: work on this computer only, without log-in or batch log.

#include "cli/CliCommands.h"
#include "cloud/ClientInfo.h"
#include "core/SettingsManager.h"
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace qs::cli {

namespace {

int reportOnStderr(const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
    return 1;
}

} // namespace

int hash(const CliArgs& args) {
    try {
        const crypto::Vstring digest = crypto::HashInterface::hashFile(args.hashName, stdin, 0, 0);
        printLine("{}", digest.toHexString());
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

int encpwd(const CliArgs& args) {
    try {
        const std::string key = crypto::md5Hex(args.password);
        const std::string text = crypto::encryptPassword(args.password, key);
        std::fputs((text + "|" + key).c_str(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

int getdeviceinfo() {
    try {
        nlohmann::json record = svc<ClientInfo>()->getDeviceInfo();
        record.erase("deviceGuid");
        record.erase("deviceId");
        record["deviceName"] = ClientInfo::getHostName();
        printLine("{}", record.dump(4));
        return 0;
    } catch (const std::exception& error) {
        return reportOnStderr(error);
    }
}

} // namespace qs::cli
