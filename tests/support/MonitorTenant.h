#pragma once
// The tenant the tests of the file-system monitor run against. Header only.

#include "cloud/AccountInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectTenant.h"
#include "tests/support/S3TestStorage.h"
#include "transfer/Uploader.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qs::test {

// An object tenant with moto as its S3 storage, the device's root in the object cache, the
// engine's log captured and a folder for the test to watch. Change events settle within a second
// (a sync job's too), the monitor rescans within a second and logs every event, uploads report
// at once; `extra` settings come last and win.
struct MonitorTenant : ObjectTenant {
    S3Storage storage;
    LogCapture log;
    Path watched = folders / "watched";

    explicit MonitorTenant(const std::vector<std::string>& extra = {}) : ObjectTenant(settings(extra)) {
        storage = attachS3Storage(cloud);
        Uploader::setReportInterval(std::chrono::seconds(0));
        cache().store(svc<AccountInfo>()->getDeviceRoot());
        boost::filesystem::create_directories(watched);
    }
    ~MonitorTenant() { Uploader::setReportInterval(std::chrono::seconds(2)); }

    static std::vector<std::string> settings(const std::vector<std::string>& extra) {
        std::vector<std::string> all = {"S3Endpoint=" + s3ServerUrl(),
                                        "UploadConnectionTestUrl=" + s3ServerUrl(),
                                        "QuickSearchDuplicates=no",
                                        "FSCutoffInterval=1",
                                        "FSSyncCutoffInterval=1",
                                        "FSRescanInterval=1",
                                        "FSLogEvents=yes"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // A missing line fails the test with the latest log lines, which tell how far the monitor got.
    void waitForLog(logs::LogLevel level, const std::string& text, size_t atLeast = 1) {
        if (log.waitFor(level, text, atLeast, std::chrono::seconds(120))) {
            return;
        }
        const auto messages = log.messages();
        std::string tail;
        for (size_t n = messages.size() > 60 ? messages.size() - 60 : 0; n < messages.size(); ++n) {
            tail += "\n  " + messages[n];
        }
        BOOST_FAIL("no log line: " << text << "; last lines:" << tail);
    }

    // Create requests of the service for objects of that name.
    size_t creations(const std::string& name) const {
        size_t found = 0;
        for (const auto& request : cloud.requests("^/files$", "POST")) {
            if (request["body"].dump().find("\"" + name + "\"") != std::string::npos) {
                ++found;
            }
        }
        return found;
    }
};

} // namespace qs::test
