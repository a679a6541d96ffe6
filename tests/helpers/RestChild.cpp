// A child process for the REST tests whose paths end the process. Its arguments are key=value
// settings (ServiceBaseUrl, UserName, Password, Auth, BatchMode...) plus Action=<what to do>; every log
// record but the network ones is echoed to standard output as "LOG <level> <message>".
//
//   Action=call          restCall GET /account/information
//   Action=session       log in with the stored credentials, forget the session, getSession
//   Action=status        checkMaintenance
//   Action=state404      60 state changes of a missing object, printing "MISSING <n>" per refusal

#include "cloud/AccountInfo.h"
#include "core/Log.h"
#include "cloud/RestSession.h"
#include "core/SettingsManager.h"
#include "cloud/RestCall.h"
#include "cloud/RestFiles.h"
#include "cloud/RestLogin.h"
#include "cloud/ServiceStatus.h"
#include "cloud/Wiring.h"
#include "cloud/ClientInfo.h"
#include "utils/LogEntry.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    qs::wireCloudLayer();
    const auto& settings = qs::svc<qs::SettingsManager>();
    settings->fillRunArgs(argc, argv);
    boost::signals2::scoped_connection echo = qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        if (entry.level >= qs::logs::FATAL) {
            std::cout << "LOG " << entry.level << " " << entry.message << std::endl;
        }
    });
    // The database service names its file after the device.
    qs::svc<qs::AccountInfo>()->setDeviceId(7);
    const std::string action = settings->get("Action");
    try {
        if (action == "call") {
            qs::rest::restCall(qs::rest::RestRequest().path("/account/information"));
        } else if (action == "session") {
            qs::rest::auth(true, qs::ClientInfo::getUserName(), qs::ClientInfo::getPasswordHash(), "child");
            qs::rest::setSession(qs::UUID());
            qs::rest::getSession(false);
        } else if (action == "status") {
            qs::rest::checkMaintenance();
        } else if (action == "state404") {
            qs::CFSObject gone;
            gone.setId(987654321);
            for (int i = 1; i <= 60; ++i) {
                try {
                    qs::rest::putFileMetadataState(gone);
                } catch (const std::exception&) {
                    std::cout << "MISSING " << i << std::endl;
                }
            }
        }
    } catch (const std::exception& e) {
        std::cout << "THROWN " << e.what() << std::endl;
        return 3;
    }
    std::cout << "RETURNED" << std::endl;
    return 2;
}
