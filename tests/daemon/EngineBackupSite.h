#pragma once
// What the engine backup tests share beyond the engine site of tests/support/BackupSite.h: the
// names they use and the small tree most of them back up.
#include "tests/support/BackupSite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestData.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::Path;

namespace engine_backup_test {

using namespace std::chrono_literals;
using qs::test::BackupSite;
using qs::test::Tree;
constexpr auto kLimit = BackupSite::kLimit;
inline const std::string kUser = BackupSite::kUser;
inline const std::string kHost = BackupSite::kHost;
constexpr size_t kMiB = 1024 * 1024;

// The port of the test S3 (moto), for a relay in front of it.
inline uint16_t s3Port() {
    const std::string url = qs::test::s3ServerUrl();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

inline uint64_t totalSize(const Tree& files) {
    uint64_t size = 0;
    for (const auto& [name, content] : files) {
        size += content.size();
    }
    return size;
}

inline const Tree smallTree() {
    return {{"empty.txt", ""},
            {"a/one.txt", qs::test::looseText(4000, 1)},
            {"a/b/two.bin", qs::test::randomBytes(300000, 2)},
            {"c/three.txt", qs::test::looseText(1200000, 3)}};
}

// The sqlite3 tool's answer to a query of the engine's state database (it may be running); empty
// when the tool fails.
inline std::string stateQuery(const BackupSite& site, const std::string& sql) {
    const Path database = site.dir / "var" / (kUser + ".db");
    int code = -1;
    const std::string out = qs::test::runCommand("sqlite3 -cmd '.timeout 2000' " + qs::test::shellQuote(database) + " " +
                                                     qs::test::shellQuote(Path(sql)) + " 2>/dev/null",
                                                 &code);
    return code == 0 ? out : std::string();
}

// Resume records of multipart uploads in the state database; -1 when it can't be read.
inline int resumeRecords(const BackupSite& site) {
    const std::string out = stateQuery(site, "select count(*) from MultipartUpload");
    return out.empty() ? -1 : std::atoi(out.c_str());
}

// Removes the state database (and its journal files), as when it is lost.
inline void dropStateDatabase(const BackupSite& site) {
    for (const auto& entry : fs::directory_iterator(site.dir / "var")) {
        if (entry.path().filename().string().starts_with(kUser + ".db")) {
            fs::remove(entry.path());
        }
    }
}

// Starts a run, waits until `reached` holds, and kills it there.
inline void killWhen(const BackupSite& site, const std::function<bool()>& reached) {
    qs::test::ChildProcess child(site.arguments());
    BOOST_TEST_REQUIRE(qs::test::waitUntil([&] { return child.wait(0ms) != -1 || reached(); }, kLimit));
    BOOST_TEST_REQUIRE(child.wait(0ms) == -1, "the run ended before it was killed: " << child.errors());
    child.signal(SIGKILL);
    BOOST_TEST_REQUIRE(child.wait(kLimit) == 128 + SIGKILL);
}

// Restores the backed-up tree with a restore job of the next run into a new folder, which then
// holds exactly the files: every name and every byte.
inline void checkRestored(const BackupSite& site, const Tree& files) {
    const Path target = site.dir / "restored";
    fs::create_directories(target);
    site.addRestoreJob(target);
    BOOST_TEST_REQUIRE(site.run() == 0);
    const Path restoredTree = target / site.tree.filename();
    for (const auto& [name, content] : files) {
        const Path restored = restoredTree / name;
        BOOST_TEST_REQUIRE(fs::exists(restored), name);
        BOOST_TEST((qs::test::readFile(restored) == content), name);
    }
    // Nothing more: no file under a spelt name beside the real one.
    std::set<std::string> found;
    for (fs::recursive_directory_iterator it(restoredTree), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            found.insert(it->path().lexically_relative(restoredTree).string());
        }
    }
    std::set<std::string> expected;
    for (const auto& [name, content] : files) {
        expected.insert(name);
    }
    BOOST_TEST((found == expected));
}

} // namespace engine_backup_test
