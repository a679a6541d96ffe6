// Labels: periphery
#include "core/SnapshotProvider.h"
#include "core/VShadow.h"

#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "utils/AssertError.h"

#include <boost/test/unit_test.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qs::Path;
using qs::VShadowFile;
using qs::VShadowVolume;

namespace {

// Counts what it is asked and which snapshots are still alive; can be told to fail.
struct FakeProvider : qs::SnapshotProvider {
    // Raises the shared counter for its lifetime, so a test can tell whether the cache dropped or
    // kept a snapshot. Owning the counter jointly keeps it valid even if a snapshot outlives the
    // provider.
    struct Snapshot : qs::VolumeSnapshot {
        Snapshot(std::string device, std::shared_ptr<std::atomic<int>> alive) : device(std::move(device)), alive(alive) {
            ++*alive;
        }
        ~Snapshot() override { --*alive; }
        std::string devicePath() const override { return device; }
        std::string device;
        std::shared_ptr<std::atomic<int>> alive;
    };

    void setUpProcess() override {
        // Counted before the possible throw, so a failed set-up shows up as an attempt too.
        ++setUps;
        if (failSetUp) {
            throw std::runtime_error("The token does not have the SeBackupPrivilege privilege");
        }
    }

    std::unique_ptr<qs::VolumeSnapshot> takeSnapshot(qs::Path_cref mountPoint) override {
        // Recorded before the possible failure, so takes() counts attempts, not successes. The
        // number in the device path follows it: after one failed take, the first real snapshot is
        // "/snapshots/2".
        mountPoints.push_back(mountPoint.string());
        if (failTakes > 0) {
            // Counts down, so a value of 1 fails one take and lets the next succeed.
            --failTakes;
            throw std::runtime_error("COM call backupComponents->DoSnapshotSet(&async) failed: busy");
        }
        return std::make_unique<Snapshot>("/snapshots/" + std::to_string(mountPoints.size()), alive);
    }

    int takes() const { return static_cast<int>(mountPoints.size()); }

    std::atomic<int> setUps{0};
    bool failSetUp = false;
    int failTakes = 0;
    // Unlike setUps, this vector has no protection of its own, so takes must not overlap.
    std::vector<std::string> mountPoints;
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
};

// Gives each test case its own provider with counters at zero, and detaches it in the destructor
// before the members are destroyed. The cases can therefore expect exact numbers of set-ups and
// takes.
struct SnapshotFixture {
    SnapshotFixture() {
        VShadowVolume::setProvider(provider);
    }
    ~SnapshotFixture() {
        VShadowVolume::setProvider(nullptr);
    }

    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    qs::test::TestClock clock{std::chrono::system_clock::from_time_t(1'700'000'000)};

    // Whole seconds of the test clock, the unit in which createdAt() is compared.
    std::int64_t now() const { return std::chrono::system_clock::to_time_t(clock.systemNow()); }
};

// Compares the whole message, which for some checks is the source text of the failed condition.
// Renaming a variable in such a condition therefore breaks these tests.
bool isAssertion(const qs::AssertError& e, const std::string& message) {
    return e.what() == message;
}

} // namespace

BOOST_FIXTURE_TEST_SUITE(VShadowTest, SnapshotFixture)

BOOST_AUTO_TEST_CASE(idleSnapshotIsReusedFor1800Seconds) {
    const Path drive("C:\\");
    const std::int64_t start = now();
    {
        VShadowVolume& first = VShadowVolume::prepare(drive);
        // One use belongs to the caller and one remains after release, which keeps the idle
        // snapshot available for the next prepare.
        BOOST_TEST(first.useCount() == 2);
        BOOST_TEST(first.createdAt() == start);
        VShadowVolume::release(drive);
        BOOST_TEST(first.useCount() == 1);
    }
    // Exactly 1800 seconds is still young enough for reuse; one second more, below, forces a new
    // snapshot. The reference "first" is confined to its block because the volume behind it is
    // replaced later.
    clock.setSystemSeconds(start + 1800);
    VShadowVolume& second = VShadowVolume::prepare(drive);
    BOOST_TEST(provider->takes() == 1);
    BOOST_TEST(second.createdAt() == start);
    VShadowVolume::release(drive);

    clock.setSystemSeconds(start + 1801);
    VShadowVolume& third = VShadowVolume::prepare(drive);
    BOOST_TEST(provider->takes() == 2);
    BOOST_TEST(third.createdAt() == start + 1801);
    BOOST_TEST(third.devicePath() == "/snapshots/2");
    // The replaced snapshot has ended.
    BOOST_TEST(provider->alive->load() == 1);
    VShadowVolume::release(drive);
    // Three prepares and two snapshots needed a single process set-up.
    BOOST_TEST(provider->setUps == 1);
}

BOOST_AUTO_TEST_CASE(snapshotInUseIsNeverReplaced) {
    const Path drive("D:\\");
    VShadowVolume& held = VShadowVolume::prepare(drive);
    // Far beyond the 1800 seconds of reuse, yet age doesn't matter while a caller holds the
    // volume. The count of 3 below is the cache's use plus two callers.
    clock.advance(std::chrono::seconds(100'000));
    VShadowVolume& again = VShadowVolume::prepare(drive);
    BOOST_TEST(&again == &held);
    BOOST_TEST(held.useCount() == 3);
    BOOST_TEST(provider->takes() == 1);
    VShadowVolume::release(drive);
    VShadowVolume::release(drive);

    // Once idle, the old snapshot goes at the next prepare.
    VShadowVolume& fresh = VShadowVolume::prepare(drive);
    BOOST_TEST(provider->takes() == 2);
    BOOST_TEST(fresh.useCount() == 2);
    VShadowVolume::release(drive);
}

// Both spellings get a volume and a snapshot of their own: the text is neither case-folded nor
// otherwise matched, so a release must use the same spelling as its prepare.
BOOST_AUTO_TEST_CASE(mountPointsAreKeyedByExactText) {
    VShadowVolume& upper = VShadowVolume::prepare(Path("C:\\"));
    VShadowVolume& lower = VShadowVolume::prepare(Path("c:\\"));
    BOOST_TEST(&upper != &lower);
    BOOST_TEST(provider->mountPoints == (std::vector<std::string>{"C:\\", "c:\\"}));
    VShadowVolume::release(Path("C:\\"));
    VShadowVolume::release(Path("c:\\"));
}

BOOST_AUTO_TEST_CASE(callerErrorsAreAssertions) {
    BOOST_CHECK_EXCEPTION(VShadowVolume::prepare(Path()), qs::AssertError,
                          [](const auto& e) { return isAssertion(e, "!mountPoint.empty()"); });
    // This mount point was never prepared. The expected text is that of the check in Boost's smart
    // pointers against using a null one.
    BOOST_CHECK_EXCEPTION(VShadowVolume::release(Path("Q:\\")), qs::AssertError,
                          [](const auto& e) { return isAssertion(e, "px != 0"); });
    // Giving back more than was taken would end a snapshot the cache still points to.
    VShadowVolume::prepare(Path("E:\\"));
    VShadowVolume::release(Path("E:\\"));
    BOOST_CHECK_THROW(VShadowVolume::release(Path("E:\\")), qs::AssertError);
    // The rejected release must not have ended the snapshot. The single take comes from "E:\", so
    // the empty path was refused before the provider was asked.
    BOOST_TEST(provider->alive->load() == 1);
    BOOST_TEST(provider->takes() == 1);
}

BOOST_AUTO_TEST_CASE(failedSnapshotLeavesTheCacheUntouched) {
    const Path drive("F:\\");
    provider->failTakes = 1;
    BOOST_CHECK_EXCEPTION(VShadowVolume::prepare(drive), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()).find("DoSnapshotSet") != std::string::npos;
    });
    // The empty entry makes the next caller try again.
    BOOST_CHECK_THROW(VShadowVolume::release(drive), qs::AssertError);
    // The earlier failure left nothing in use, so this prepare starts afresh with the usual count
    // of 2.
    VShadowVolume& volume = VShadowVolume::prepare(drive);
    BOOST_TEST(volume.useCount() == 2);
    VShadowVolume::release(drive);

    // A failed replacement keeps the old, idle snapshot for later.
    clock.advance(std::chrono::seconds(5000));
    provider->failTakes = 1;
    BOOST_CHECK_THROW(VShadowVolume::prepare(drive), std::runtime_error);
    BOOST_TEST(provider->alive->load() == 1);
    // The reference is still valid here because the failed take didn't displace the old volume;
    // its one use is the cache's.
    BOOST_TEST(volume.useCount() == 1);
    // Three attempts: the first failure, the success, and the failed replacement.
    BOOST_TEST(provider->takes() == 3);
}

BOOST_AUTO_TEST_CASE(processSetUpFailureReachesTheFirstCallerOnly) {
    provider->failSetUp = true;
    BOOST_CHECK_EXCEPTION(VShadowVolume::prepare(Path("C:\\")), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()) == "The token does not have the SeBackupPrivilege privilege";
    });
    BOOST_TEST(provider->takes() == 0);
    // failSetUp is still on, yet this call succeeds, since the set-up isn't tried again: setUps
    // stays at 1 and the snapshot is taken.
    VShadowVolume::prepare(Path("C:\\"));
    BOOST_TEST(provider->setUps == 1);
    BOOST_TEST(provider->takes() == 1);
    VShadowVolume::release(Path("C:\\"));
}

BOOST_AUTO_TEST_CASE(fileIsReadThroughTheSnapshotOfItsVolume) {
    qs::test::TempDir dir;
    qs::test::writeFile(dir / "sub/f.txt", "x");
    qs::test::writeFile(dir / "g.txt", "y");
    // The shadow path is built from the resolved path, so the expected value must be resolved too,
    // in case the temporary folder is reached through a link.
    const Path canonical = boost::filesystem::canonical(dir / "sub/f.txt");
    {
        // The detour through ".." must vanish from the shadow path. Mount point "/" presumes that
        // the temporary folder lies on the root file system.
        VShadowFile file(dir / "sub/../sub/f.txt");
        BOOST_TEST(file.getMountPoint() == Path("/"));
        BOOST_TEST(file.getShadowPath() == Path("/snapshots/1" + canonical.string()));
        VShadowFile other(dir / "g.txt");
        BOOST_TEST(provider->takes() == 1);
        // Four uses: the cache, the two open files and this prepare, which the next line gives
        // back.
        BOOST_TEST(VShadowVolume::prepare(Path("/")).useCount() == 4);
        VShadowVolume::release(Path("/"));
    }
    // Both files gave their use back: the idle snapshot is replaced once it is old.
    clock.advance(std::chrono::seconds(1801));
    VShadowVolume::prepare(Path("/"));
    // A use leaked by either file would make the snapshot count as busy, and the number of takes
    // would stay at 1.
    BOOST_TEST(provider->takes() == 2);
    VShadowVolume::release(Path("/"));
}

BOOST_AUTO_TEST_CASE(networkPathFailsBeforeAnySnapshot) {
    BOOST_CHECK_EXCEPTION(VShadowFile(Path("//server/share/f.txt")), qs::AssertError,
                          [](const auto& e) { return isAssertion(e, "Is not local drive path"); });
    // The path is rejected before the process set-up as well, so a network path costs no provider
    // call at all.
    BOOST_TEST(provider->takes() == 0);
    BOOST_TEST(provider->setUps == 0);
}

BOOST_AUTO_TEST_CASE(concurrentReadersShareOneSnapshot) {
    const Path drive("G:\\");
    std::vector<std::thread> threads;
    // Eight threads make 1600 pairs of prepare and release in total. The clock stands still
    // meanwhile, so the snapshot can't grow too old and a second take would mean a race. The
    // checks wait until all threads are joined, as Boost.Test's checks aren't thread-safe.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                VShadowVolume::prepare(drive);
                VShadowVolume::release(drive);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    BOOST_TEST(provider->takes() == 1);
    // The count is back to the cache's use plus this one, so no increment or decrement was lost
    // between the threads.
    BOOST_TEST(VShadowVolume::prepare(drive).useCount() == 2);
    VShadowVolume::release(drive);
}

BOOST_AUTO_TEST_CASE(thisSystemTakesNoSnapshot) {
    // Replaces the fixture's fake with the platform's provider for this case; the fixture's
    // destructor detaches it again. The error must come out of the VShadowFile constructor, so no
    // file object exists without a snapshot.
    VShadowVolume::setProvider(qs::makePlatformSnapshotProvider());
    qs::test::TempDir dir;
    qs::test::writeFile(dir / "locked.txt", "x");
    BOOST_CHECK_EXCEPTION(VShadowFile(dir / "locked.txt"), std::runtime_error, [](const std::runtime_error& e) {
        return std::string(e.what()).find("not available on this system") != std::string::npos;
    });
}

BOOST_AUTO_TEST_SUITE_END()
