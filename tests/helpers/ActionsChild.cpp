// A child process for the device-action tests: logs in at the stand-in service with the settings
// given as key=value arguments, opens the state database of the device DeviceId names, loads the
// device's backup configuration and runs one pass of the device actions (Action=actions), or the
// regular upgrade check with force (Action=upgrade). Log records from INFO up are echoed to
// standard output as "LOG <level> <message>"; a pass that ends without ending the process prints
// "PASS ENDED" and the LogLevel setting, and exits 0.

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestLogin.h"
#include "core/DAOService.h"
#include "core/SettingsManager.h"
#include "daemon/AutoUpgrader.h"
#include "daemon/BackupService.h"
#include "daemon/DeviceActions.h"
#include "daemon/Wiring.h"
#include "utils/LogEntry.h"

#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    qs::wireDaemonLayer();
    const auto& settings = qs::svc<qs::SettingsManager>();
    settings->fillRunArgs(argc, argv);
    static std::mutex echoMutex;
    boost::signals2::scoped_connection echo = qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        if (entry.level <= qs::logs::INFO) {
            std::lock_guard lock(echoMutex);
            std::cout << "LOG " << entry.level << " " << entry.message << std::endl;
        }
    });
    try {
        qs::svc<qs::AccountInfo>()->setDeviceId(std::stoull(settings->get("DeviceId")));
        qs::svc<qs::AccountInfo>()->setDeviceName(settings->get("ForceHostname"));
        if (qs::rest::auth(true, qs::ClientInfo::getUserName(), qs::ClientInfo::getPasswordHash(), "child").code != 0) {
            std::cout << "LOGIN FAILED" << std::endl;
            return 2;
        }
        qs::svc<qs::db::DAOService>()->initialize();
        if (settings->get("Action") == "upgrade") {
            qs::upgradeClientIfNeeded(true);
        } else {
            qs::svc<qs::BackupService>()->retrieveConfiguration();
            qs::actions::invokeActions();
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 3;
    }
    std::cout << "PASS ENDED LogLevel=" << settings->get("LogLevel") << std::endl;
    return 0;
}
