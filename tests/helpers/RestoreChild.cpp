// A child process for the restore tests: runs one restore job as the engine would, to be killed
// in the middle. Settings come as key=value arguments (the engine's, plus TestDeviceId, the
// device of the account, TestJob, the job's rule set as JSON, and TestHoldAt, a file name).
//
// It first prints "PENDING <n>", the job's file rows not done yet. When the file named by
// TestHoldAt (if any) has been written, the worker that wrote it waits until some
// other file of the job is recorded as restored, prints "HOLD" and blocks for good, so the run is
// caught with files done, files in flight and a written file whose row is not done yet. At the
// end of a run it prints "FINISHED <stopped> STATUS <status code> ROWS <rows left>" and ends. Every log record is echoed as
// "LOG <level> <message>".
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
#include "daemon/Wiring.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"

#include <nlohmann/json.hpp>

#include "core/ProcessState.h"

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int countRows(const std::string& jobId, const std::string& condition) {
    auto select = qs::svc<qs::db::DAOService>()->getConnection()->getUncachedStatement(
        "rows", "select count(*) from RestoredObjects2 where jobId = '" + jobId + "'" + condition);
    return select->step() == qs::db::sqliteRow ? select->column<int>(0) : 0;
}

int doneFileRows(const std::string& jobId) {
    return countRows(jobId, " and download = 0 and type >= 200 and type < 400");
}

// Parks the thread until the test kills the process.
[[noreturn]] void blockForGood() {
    while (true) {
        ::pause();
    }
}

} // namespace

int main(int argc, char** argv) {
    qs::wireDaemonLayer();
    qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        std::cout << "LOG " << qs::logs::levelName(entry.level) << " " << entry.message << std::endl;
    });
    try {
        qs::svc<qs::SettingsManager>()->fillRunArgs(argc, const_cast<const char**>(argv));
        const auto& settings = qs::svc<qs::SettingsManager>();
        qs::rest::setSession(qs::UUID());
        qs::svc<qs::AccountInfo>()->setDeviceId(std::stoull(settings->get("TestDeviceId")));
        // Opens the database a killed run left (creating the service opens it; a further
        // initialisation would wipe it).
        qs::svc<qs::db::DAOService>().operator->();
        qs::svc<qs::db::CFSDAO>().operator->();
        qs::svc<qs::RestoreDAO>().operator->();

        const nlohmann::json ruleSet = nlohmann::json::parse(settings->get("TestJob"));
        auto configuration = qs::DeviceConfiguration::create({{"generation", 1}, {"drss", {ruleSet}}});
        const qs::DeviceSet::Ptr job = configuration->jobs().front();
        const std::string jobId = job->jobId().str();
        const std::string holdAt = settings->get("TestHoldAt");
        std::cout << "PENDING " << countRows(jobId, " and download != 0 and type >= 200 and type < 400") << std::endl;

        qs::fileEventSignal.connect(
            [&](const qs::JobSetPtr&, const qs::CFSObject& object, qs::CFSObject::Event event, const std::string&) {
                if (holdAt.empty() || event != qs::CFSObject::Downloaded ||
                    object.getLocalPath().filename() != holdAt) {
                    return;
                }
                while (doneFileRows(jobId) == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::cout << "HOLD" << std::endl;
                blockForGood();
            });
        std::promise<bool> finished;
        qs::RestoreTask task(job);
        task.start([&](bool stopped) { finished.set_value(stopped); }, {});
        const bool stopped = finished.get_future().get();
        std::cout << "FINISHED " << stopped << " STATUS " << static_cast<int>(job->status()) << " ROWS "
                  << countRows(jobId, "") << std::endl;
        std::cout.flush();
        qs::platform::exitImmediately(0);
    } catch (const std::exception& error) {
        std::cout << "ERROR " << error.what() << std::endl;
        return 1;
    }
}
