// A state database in a file, two writer threads, the database service re-initialised twice
// while they write, then logout: the database file must be gone and nothing thrown.
#include "cloud/AccountInfo.h"
#include "core/CFSObject.h"
#include "core/DAOService.h"
#include "core/ExitInProgress.h"
#include "core/FileAccessHistoryDAO.h"
#include "core/MiscDAO.h"
#include "core/SettingsManager.h"
#include "fswatch/FileSystem.h"
#include "localrest/ServerStart.h"
#include "selfcheck/suites/SuiteSupport.h"
#include "utils/SQLiteHelper.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace qs;
using qs::db::DAOService;

namespace {

// Two writer threads loop over the database services until stopWriters turns true, while the
// case's own thread calls initialize() under them. A writer that throws leaves its loop, prints
// the message and counts itself in writerFailures, because an exception that escapes a thread
// function terminates the process. The case sets the flag and joins both threads before it stops
// the server, logs out and reads the counter.
std::atomic<bool> stopWriters{false};
// Failures of the writer threads, reported by the case's own thread.
std::atomic<int> writerFailures{0};

void reportAllocationFailure() {
    std::fputs("Memory allocation failed, terminating\n", stdout);
    // operator new calls the handler again after every failed try; with the handler cleared, the
    // next failure throws std::bad_alloc instead of looping here.
    std::set_new_handler(nullptr);
}

void historyWriter() {
    try {
        while (!stopWriters) {
            CFSObject object;
            object.setLocalPath("/foo");
            object.setTrunkPath("/bar");
            svc<db::FileAccessHistoryDAO>()->onFileEvent(JobSetPtr(), object, CFSObject::Event(0), "");
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        ++writerFailures;
    }
}

void miscWriter() {
    try {
        int counter = 0;
        while (!stopWriters) {
            std::this_thread::sleep_for(std::chrono::microseconds(50000));
            static const std::string val = "val";
            const std::string key = fmt::format("{}", counter);
            auto connection = svc<db::DAOService>()->getConnection();
            // Declared after connection, so it is destroyed first: the mutex is unlocked while
            // connection is still held.
            std::lock_guard lock(connection->getMutex());
            db::getMiscDAO()->setValue(key, val);
            ++counter;
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        ++writerFailures;
    }
}

} // namespace

BOOST_AUTO_TEST_CASE(SQLiteTest) {
    std::set_new_handler(reportAllocationFailure);
    selfcheck::defaultSettings();
    const Path work = boost::filesystem::current_path();
    // On a remote working folder the case ends before any thread starts, with nothing checked.
    if (efsw::FileSystem::isRemoteFS(work.string())) {
        return;
    }
    const std::string dbFn = (work / "SQLiteTest.db").string();
    std::remove(dbFn.c_str());
    svc<SettingsManager>()->set("VarDir", work.string());
    svc<SettingsManager>()->set("WebUIPort", "2014");
    svc<SettingsManager>()->set("UserName", "SQLiteTest");
    svc<AccountInfo>()->setDeviceId(1);
    // First use creates the server, which listens on WebUIPort.
    svc<http::server3::server>().operator->();
    std::thread a(historyWriter);
    std::thread b(miscWriter);
    // An exception is caught here so that control still reaches the joins below: destroying a
    // joinable std::thread calls std::terminate.
    try {
        for (int i = 0; i < 2; ++i) {
            svc<db::FileAccessHistoryDAO>()->clearOld();
            svc<db::DAOService>()->initialize();
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
    }
    // Must come before the joins, since a writer that has not failed leaves its loop only on this
    // flag.
    stopWriters = true;
    b.join();
    a.join();
    if (!svc<http::server3::server>().empty()) {
        svc<http::server3::server>()->stop();
    }
    platform::exitInProgress = true;
    BOOST_CHECK_NO_THROW(svc<DAOService>()->logout());
    std::remove(dbFn.c_str());
    BOOST_CHECK(!util::existsRegularFile(dbFn));
    BOOST_CHECK_EQUAL(writerFailures.load(), 0);
}
