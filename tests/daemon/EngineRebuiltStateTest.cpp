// Labels: backup engine fidelity3
// Fixtures: fakecloud s3
// A state database that is rebuilt (its files removed, as the desktop program's "Clear local
// database" does, or marked bad) knows nothing of what the engine sent: the next backup reads the
// device's records from the cloud before it decides, and sends none of the unchanged files again.
// A file changed meanwhile is still sent.
#include "tests/daemon/EngineBackupSite.h"

using namespace engine_backup_test;

namespace {

// The state database files of the site's account ("<user>.db" and SQLite's companions), as the
// desktop program's clear removes them.
void removeStateDatabase(const BackupSite& site) {
    for (const auto& entry : fs::directory_iterator(site.dir / "var")) {
        if (entry.path().filename().string().starts_with(kUser + ".db")) {
            fs::remove(entry.path());
        }
    }
}

// The marker a damaged database leaves for the next start, which then builds it anew.
void markStateDatabaseBad(const BackupSite& site) {
    qs::test::writeFile(site.dir / "var" / (kUser + ".db.baddatabase"), "");
}

} // namespace

BOOST_AUTO_TEST_SUITE(EngineRebuiltStateTest)

BOOST_AUTO_TEST_CASE(aRebuiltStateDatabaseSendsNothingUnchangedAgain) {
    BackupSite site;
    Tree files;
    for (int i = 0; i < 1000; ++i) {
        files[fmt::format("d{}/f{:04}.txt", i % 10, i)] = fmt::format("content of file {}", i);
    }
    site.write(files);
    BOOST_TEST_REQUIRE(site.run() == 0);
    BOOST_TEST_REQUIRE(site.sentFiles().size() == files.size());

    struct Rebuild {
        const char* how;
        void (*apply)(const BackupSite&);
    };
    const Rebuild rebuilds[] = {{"cleared", removeStateDatabase}, {"marked bad", markStateDatabaseBad}};
    int changed = 0;
    for (const Rebuild& rebuild : rebuilds) {
        rebuild.apply(site);
        // One file changes meanwhile (a new size): it alone goes.
        const std::string name = fmt::format("d3/f{:04}.txt", 3 + 10 * changed++);
        const std::time_t written = fs::last_write_time(site.tree / name);
        qs::test::writeFile(site.tree / name, "changed while the database was rebuilt: " + std::string(rebuild.how));
        fs::last_write_time(site.tree / name, written + 100);
        site.cloud.clearRequests();
        BOOST_TEST_REQUIRE(site.run() == 0, rebuild.how);
        BOOST_TEST(site.sentFiles() == std::vector<std::string>{fs::path(name).filename().string()}, rebuild.how);
    }
    BOOST_TEST(!fs::exists(site.dir / "var" / (kUser + ".db.baddatabase")));
}

BOOST_AUTO_TEST_SUITE_END()
