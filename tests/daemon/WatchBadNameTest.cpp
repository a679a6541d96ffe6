// Labels: fsmonitor fidelity6
// Fixtures: fakecloud s3
// A folder written into a watched folder, holding names that are not UTF-8 beside valid ones, on
// real folders watched through inotify, against the stand-in cloud service with moto as the S3
// storage: every valid file reaches the cloud; each bad name is one job error naming it with its
// bytes escaped and one skipped file, and nothing of it reaches the service; for a backup job and
// a sync job alike.
#include "daemon/FSMonitor.h"

#include "core/Signals.h"
#include "tests/support/BadNames.h"
#include "tests/support/MonitorTenant.h"
#include "tests/support/MonitoredJob.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace bdata = boost::unit_test::data;
using nlohmann::json;
using qs::CFSObject;
using qs::Path;
using qs::Path_cref;
using qs::logs::TRACE;
using qs::logs::WARNING;

// The whole file stays in its namespace: the unity build joins it with other watch tests whose
// helpers have the same names.
namespace watchbadname_test {

constexpr auto monitorPatience = std::chrono::seconds(120);

struct Watching : qs::test::MonitorTenant {
    qs::test::MonitoredJob job;
    // The job errors reported, by local path: their texts.
    std::mutex errorsMutex;
    std::map<std::string, std::vector<std::string>> errors;
    boost::signals2::scoped_connection errorsConnection;
    qs::FSMonitor monitor;

    explicit Watching(bool syncJob) {
        if (syncJob) {
            cacheSyncRoot(watched);
        }
        job.paths = {watched};
        job.syncJob = syncJob;
        errorsConnection = qs::jobErrorSignal.connect([this](qs::JobSetPtr, CFSObject object, std::string text, qs::logs::LogLevel) {
            std::lock_guard lock(errorsMutex);
            errors[object.getLocalPath().string()].push_back(text);
        });
        monitor.addWatch(job.ptr());
        waitForLog(TRACE, "Added recursive watcher for path " + watched.string());
    }

    std::map<std::string, std::vector<std::string>> errorsNow() {
        std::lock_guard lock(errorsMutex);
        return errors;
    }

    // The file's content is in the cloud as a complete (or synced) object.
    bool inCloud(Path_cref local) const {
        const auto cached = cache().getByLocalPath(local, qs::FileOnly, true);
        if (!cached) {
            return false;
        }
        const json doc = object(cached->getId());
        return !doc.is_null() && (doc["state"].get<int>() == CFSObject::COMPLETE || doc["state"].get<int>() == CFSObject::SYNC) &&
               static_cast<uint64_t>(cached->getSize()) == fs::file_size(local);
    }
};

BOOST_AUTO_TEST_SUITE(WatchBadNameTest)

BOOST_DATA_TEST_CASE(eachBadNameIsOneErrorAndTheRestIsSent, bdata::make({false, true}), syncJob) {
    Watching env(syncJob);
    const Path folder = env.watched / "X";
    qs::test::writeBadNameFolder(folder);
    const auto& bad = qs::test::badNames();

    for (const auto& [name, content] : qs::test::filesBesideBadNames()) {
        BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return env.inCloud(folder / name); }, monitorPatience),
                           name << " reaches the cloud");
    }
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return env.errorsNow().size() >= bad.size(); }, monitorPatience),
                       "each bad name is reported");
    // A file made after them shows that every change before it was handled.
    const Path later = folder / "later.txt";
    qs::test::writeFile(later, "after the bad names");
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return env.inCloud(later); }, monitorPatience), "later.txt reaches the cloud");

    const auto errors = env.errorsNow();
    for (const qs::test::BadName& name : bad) {
        const Path path = folder / name.name;
        const auto found = errors.find(path.string());
        BOOST_TEST_REQUIRE((found != errors.end()), name.shown << " is reported");
        BOOST_TEST(found->second.size() == 1u, name.shown << " is reported " << found->second.size() << " times");
        BOOST_TEST(found->second.front().find("\"" + name.shown + "\" is not valid UTF-8") != std::string::npos, found->second.front());
        const std::string shownPath = "\"" + (folder / name.shown).string() + "\"";
        BOOST_TEST(env.log.count(WARNING, shownPath) == 1u, shownPath << " in the log at WARNING");
        BOOST_TEST(env.job.skippedOf(path) == 1, name.shown);
        BOOST_TEST(!env.cache().getByLocalPath(path, qs::FileOnly, false).has_value(), name.shown << " is in no cloud record");
    }
    BOOST_TEST(errors.size() == bad.size());
    // No bad name reached the service in a spelling of its own ("na(#239)ve").
    for (const auto& request : env.cloud.requests("^/files$", "POST")) {
        BOOST_TEST(request["body"].dump().find("(#") == std::string::npos, request["body"].dump());
    }
}

BOOST_AUTO_TEST_SUITE_END()

} // namespace watchbadname_test
