// A child process for the restore tests: runs one restore job as the engine would, to be killed
// in the middle. Settings come as key=value arguments (the engine's, plus TestDeviceId, the
// device of the account, TestJob, the job's rule set as JSON, and TestHoldAt, a file name).
//
// When the file named by TestHoldAt has been written, the worker that wrote it waits until some
// other file of the job is recorded as restored, prints "HOLD" and blocks for good, so the run is
// caught with files done, files in flight and a written file whose row is not done yet. At the
// end of a run (when nothing holds it) it prints "FINISHED".
//
//   qs_restore_child [key=value...]

#include "cloud/AccountInfo.h"
#include "cloud/RestSession.h"
#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/RestoreDAO.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "daemon/DeviceConfiguration.h"
#include "daemon/RestoreTask.h"
#include "utils/InjectPtr.h"
#include "utils/SQLiteHelper.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

int doneFileRows(const std::string& jobId) {
    auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
        "done", "select count(*) from RestoredObjects2 where jobId = '" + jobId +
                    "' and download = 0 and type >= 200 and type < 400");
    return select->step() == qs::db::sqliteRow ? select->column<int>(0) : 0;
}

[[noreturn]] void blockForGood() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        qs::svc<qs::SettingsManager>()->fillRunArgs(argc, const_cast<const char**>(argv));
        const auto& settings = qs::svc<qs::SettingsManager>();
        qs::rest::setSession(qs::UUID());
        qs::svc<qs::AccountInfo>()->setDeviceId(std::stoull(settings->get("TestDeviceId")));
        qs::svc<qs::db::CFSDAO>().operator->();
        qs::svc<qs::RestoreDAO>().operator->();
        qs::svc<qs::db::DAOService>()->initialize();

        const nlohmann::json ruleSet = nlohmann::json::parse(settings->get("TestJob"));
        auto configuration = qs::DeviceConfiguration::create({{"generation", 1}, {"drss", {ruleSet}}});
        const qs::DeviceSet::Ptr job = configuration->jobs().front();
        const std::string jobId = job->jobId().str();
        const std::string holdAt = settings->get("TestHoldAt");

        qs::fileEventSignal.connect(
            [&](const qs::JobSetPtr&, const qs::CFSObject& object, qs::CFSObject::Event event, const std::string&) {
                if (event != qs::CFSObject::Downloaded || object.getLocalPath().filename() != holdAt) {
                    return;
                }
                while (doneFileRows(jobId) == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::cout << "HOLD" << std::endl;
                blockForGood();
            });
        qs::RestoreTask task(job);
        task.start([](bool stopped) { std::cout << "FINISHED " << stopped << std::endl; }, {});
        blockForGood();
    } catch (const std::exception& error) {
        std::cout << "ERROR " << error.what() << std::endl;
        return 1;
    }
}
