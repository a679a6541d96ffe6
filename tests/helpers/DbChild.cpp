// A child process for tests of the state database as the engine starts it: each run is one engine
// start (SQLite fresh in the process, so the error log can be installed). Settings come as
// key=value arguments after the command; TestDeviceId and TestApiKey give the database's owner;
// TestSqliteFirst=yes has SQLite initialised before the database service exists.
// Every log record is echoed to standard output as "LOG <level> <message>".
//
//   qs_db_child open [key=value...]        open the database with its three tables
//   qs_db_child logout [key=value...]      open, then log out (TestMarkBad=yes: mark it bad first)
//   qs_db_child constraint [key=value...]  open, then break a UNIQUE constraint
//   qs_db_child write [key=value...]       open, write one key, read it back, store an object
//   qs_db_child crash [key=value...]       open, write one key, end without closing anything
//   qs_db_child reader [key=value...]      open, store a file's row, then look files up through a
//                                          thread's own reader while another thread holds a
//                                          transaction with a second row open

#include "core/CFSDAO.h"
#include "core/DAOService.h"
#include "core/EndpointsManager.h"
#include "core/ExitInProgress.h"
#include "core/MiscDAO.h"
#include "core/MultipartUploadDAO.h"
#include "core/SettingsManager.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"

#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void echoLog() {
    qs::logs::logSignal.connect([](const qs::LogEntry& entry) {
        std::cout << "LOG " << qs::logs::levelName(entry.level) << " " << entry.message << std::endl;
    });
}

void open() {
    const auto& settings = qs::svc<qs::SettingsManager>();
    const std::string device = settings->get("TestDeviceId");
    qs::db::DatabaseOwner owner{qs::currentEndpointsInfo().userName, settings->get("TestApiKey"),
                                device.empty() ? 0 : std::stoull(device)};
    qs::db::setDatabaseOwnerSource([owner] { return owner; });
    qs::svc<qs::db::DAOService>().operator->();
    qs::svc<qs::db::CFSDAO>().operator->();
    qs::svc<qs::db::MultipartUploadDAO>().operator->();
}

// A finished file's row in the folder of id 1.
qs::CFSObject fileRow(int64_t id, const std::string& path) {
    qs::CFSObject object;
    object.setId(id);
    object.setParentId(1);
    object.setType(qs::CFSObject::FILE);
    object.setState(qs::CFSObject::SUPER_COMPLETE);
    object.setLocalPath(path);
    object.setTrunkPath(path);
    return object;
}

int run(const std::string& command) {
    if (qs::svc<qs::SettingsManager>()->getBool("TestSqliteFirst", false)) {
        qs::db::SQLConnection(":memory:").exec("select 1");
    }
    open();
    const auto& service = qs::svc<qs::db::DAOService>();
    if (command == "open") {
        return 0;
    }
    if (command == "logout") {
        if (qs::svc<qs::SettingsManager>()->getBool("TestMarkBad", false)) {
            service->markBadDatabase();
        }
        qs::platform::exitInProgress = true;
        service->logout();
        std::cout << "PATH " << service->getConnection()->getPath() << std::endl;
        return 0;
    }
    if (command == "constraint") {
        auto insert = service->getConnection()->getStatement("duplicate", "MiscTable",
                                                             "INSERT INTO {} (strKey, strValue) VALUES (?, ?)");
        insert->bind(1, "ClientVersion");
        insert->bind(2, "\"again\"");
        const int result = insert->step();
        std::cout << "STEP " << result << std::endl;
        return 0;
    }
    if (command == "write") {
        qs::db::getMiscDAO()->setValue("written", "value");
        std::cout << "READ " << qs::db::getMiscDAO()->getValue("written").dump() << std::endl;
        qs::CFSObject shared;
        shared.setId(5);
        shared.setParentId(5);
        shared.setType(qs::CFSObject::DIR);
        shared.setTrunkPath("/shared");
        shared.setShareToken("share-token-value");
        qs::svc<qs::db::CFSDAO>()->store(shared);
        return 0;
    }
    if (command == "reader") {
        const auto& cache = qs::svc<qs::db::CFSDAO>();
        const auto seen = [&](const std::string& path) {
            return cache->getByLocalPath(path, qs::FileOnly, true) ? "found" : "none";
        };
        cache->store(fileRow(11, "/data/kept.txt"));
        std::promise<void> written;
        std::promise<void> release;
        std::thread holder([&] {
            qs::db::SQLTransaction transaction(*service->getConnection());
            cache->store(fileRow(12, "/data/new.txt"));
            written.set_value();
            release.get_future().wait();
        });
        written.get_future().wait();
        {
            qs::db::ThreadReader reader;
            std::cout << "READER " << (qs::db::ThreadReader::current() ? "own" : "shared") << std::endl;
            if (qs::db::ThreadReader::current()) {
                // Through the shared connection these would wait for the open transaction for good.
                std::cout << "WAITING for look-ups that must not wait for the open transaction" << std::endl;
                std::cout << "KEPT " << seen("/data/kept.txt") << std::endl;
                std::cout << "OPEN " << seen("/data/new.txt") << std::endl;
            }
        }
        std::cout << "AFTER " << (qs::db::ThreadReader::current() ? "own" : "shared") << std::endl;
        release.set_value();
        holder.join();
        qs::db::ThreadReader reader;
        std::cout << "COMMITTED " << seen("/data/new.txt") << std::endl;
        return 0;
    }
    if (command == "snapshot") {
        const auto& cache = qs::svc<qs::db::CFSDAO>();
        const auto store = [&](int64_t id, const std::string& path) { cache->store(fileRow(id, path)); };
        const auto seen = [&](const std::string& path) {
            return cache->getByLocalPath(path, qs::FileOnly, true) ? "found" : "none";
        };
        const auto through = [] { return qs::db::ThreadReader::current() ? "own" : "shared"; };
        store(21, "/data/first.txt");
        const qs::db::ThreadReader reader(qs::db::ThreadReader::Use::OnRequest);
        std::cout << "OUTSIDE " << through() << std::endl;
        qs::db::ReadSnapshot snapshot;
        {
            const qs::db::ThreadReader::Request request;
            std::cout << "INSIDE " << through() << std::endl;
            std::cout << "FIRST " << seen("/data/first.txt") << std::endl;
        }
        // Written and committed on the shared connection while the snapshot is held.
        store(22, "/data/second.txt");
        std::cout << "SHARED " << seen("/data/second.txt") << std::endl;
        {
            const qs::db::ThreadReader::Request request;
            std::cout << "HELD " << seen("/data/second.txt") << std::endl;
        }
        snapshot.renew();
        {
            const qs::db::ThreadReader::Request request;
            std::cout << "RENEWED " << seen("/data/second.txt") << std::endl;
        }
        std::cout << "AFTER " << through() << std::endl;
        return 0;
    }
    if (command == "crash") {
        service->getConnection()->exec("PRAGMA wal_autocheckpoint = 0");
        qs::db::getMiscDAO()->setValue("beforeCrash", "yes");
        std::cout.flush();
        _exit(0);
    }
    std::cout << "ERROR unknown command " << command << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: qs_db_child <command> [key=value...]" << std::endl;
        return 2;
    }
    echoLog();
    std::vector<const char*> settings = {argv[0]};
    for (int i = 2; i < argc; ++i) {
        settings.push_back(argv[i]);
    }
    try {
        qs::svc<qs::SettingsManager>()->fillRunArgs(static_cast<int>(settings.size()), settings.data());
        return run(argv[1]);
    } catch (const std::exception& error) {
        std::cout << "ERROR " << error.what() << std::endl;
        return 1;
    }
}
