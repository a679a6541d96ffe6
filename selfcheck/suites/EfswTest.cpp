// The file watcher under the file-system monitor, driven directly: watchers created and freed
// while files change, many recursive watches reporting every file written below them,
// concurrent writers in many folders, and a folder below names of 255 characters.
#include "fswatch/FileSystem.h"
#include "fswatch/FileWatchListener.h"
#include "fswatch/FileWatcher.h"
#include "fswatch/WatchErrors.h"
#include "utils/Types.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qs::Path;
namespace fs = boost::filesystem;

namespace {

// Opening with trunc empties an existing file and creates a missing one, so repeated calls keep
// changing the same path. The stream is closed on return, which puts the text on disk before the
// caller goes on. A failed open or write throws nothing, as the stream's exceptions are not
// switched on.
void writeText(const Path& path, const std::string& text) {
    std::ofstream file(path.string(), std::ios::out | std::ios::trunc);
    file << text;
}

// The last argument of addWatch asks for a recursive watch, so files in subfolders are reported
// too. The listener is passed as a bare pointer and has to outlive the watcher; the callers
// declare it first for that reason.
efsw::WatchID addWatchOrThrow(efsw::FileWatcher& watcher, const Path& folder, efsw::FileWatchListener* listener) {
    const efsw::WatchID id = watcher.addWatch(folder.string(), listener, true);
    // efsw hands out positive ids and returns its error codes as negative numbers, so the sign
    // alone tells success from failure.
    if (id <= 0) {
        throw std::runtime_error(
            fmt::format("Error trying to watch directory {} due: {}", folder.string(), efsw::Errors::Log::getLastErrorLog()));
    }
    return id;
}

bool isRemote(const Path& folder) {
    return efsw::FileSystem::isRemoteFS(folder.string());
}

time_t secondsNow() {
    return std::time(nullptr);
}

// Returns once more than 2 s have passed without an event (the listener moves lastEvent on).
void waitForQuietPeriod(std::atomic<time_t>& lastEvent) {
    // Counting starts now, not at the last event: with the listener's initial 0 the difference
    // would be huge and the loop would end before late reports could arrive.
    lastEvent = secondsNow();
    // The clock gives whole seconds, hence "<= 2": an event stamped 100 keeps the loop going at
    // 102 and lets it end at 103, which is more than 2 s even if the event came at 100.9. There is
    // no upper limit, so steady events prolong the wait.
    while (secondsNow() - lastEvent.load() <= 2) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

class EmptyListener : public efsw::FileWatchListener {
public:
    void handleFileAction(efsw::WatchID, const std::string&, const std::string&, efsw::Action, std::string) override {}
};

// Files reported below the watches; folders are left out.
class FileSetListener : public efsw::FileWatchListener {
public:
    // The watcher calls this on its own thread while the test thread polls lastEvent, so that
    // field is atomic. The set has no lock and may be read only once the watcher is destroyed. The
    // action is ignored, and a file reported as both added and modified counts once.
    void handleFileAction(efsw::WatchID, const std::string& dir, const std::string& filename, efsw::Action,
                          std::string) override {
        const Path path = Path(dir) / filename;
        if (!qs::util::existsDirectory(path)) {
            actualEvents.insert(path);
        }
        // Stamped for folders as well, so any report extends the quiet period, even one that adds
        // nothing to the set.
        lastEvent = secondsNow();
    }
    std::set<Path> actualEvents;
    std::atomic<time_t> lastEvent{0};
};

// Both sets are sorted, so equal ones match position by position. The walk ends with the shorter
// set: {a, b} against {a} gives true. Callers therefore have to compare the sizes first.
bool sameSets(const std::set<Path>& expected, const std::set<Path>& actual) {
    bool isEquals = true;
    for (auto e = expected.begin(), a = actual.begin(); e != expected.end() && a != actual.end(); ++e, ++a) {
        isEquals = isEquals && *e == *a;
    }
    return isEquals;
}

void efswCreateAndFreeWathesTestWorker() {
    // The changing file lives in the private scratch folder, never in a folder others share.
    const Path work = fs::current_path();
    // The watch sits one level above the changing file, so its events reach the watcher only
    // because the watch is recursive.
    const Path watched = work.parent_path();
    if (isRemote(watched)) {
        return;
    }
    const Path testFile = work / "testfile";
    std::atomic<bool> stop{false};
    // Rewrites the file about every half millisecond, so that changes occur while watchers are
    // being set up and torn down. It uses locals by reference and must be joined before they go
    // out of scope.
    std::thread writer([&] {
        while (!stop) {
            writeText(testFile, "x");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    try {
        EmptyListener listener;
        // Each pass builds a watcher, starts it, lets it live for about 2 ms, or up to some four
        // writes, and destroys it at the closing brace while the writer is still running.
        for (int i = 0; i < 100; ++i) {
            efsw::FileWatcher watcher;
            addWatchOrThrow(watcher, watched, &listener);
            watcher.watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (...) {
        // Destroying a joinable std::thread calls std::terminate, so the writer is stopped and
        // joined before the exception travels on. Without this a failed watch would end the whole
        // run instead of one check.
        stop = true;
        writer.join();
        throw;
    }
    stop = true;
    writer.join();
    // Must follow the join, or the writer could create the file again.
    fs::remove(testFile);
}

} // namespace

BOOST_AUTO_TEST_CASE(efswCreateAndFreeWathesTest) {
    BOOST_CHECK_NO_THROW(efswCreateAndFreeWathesTestWorker());
}

BOOST_AUTO_TEST_CASE(efswCreateManyWathesTest) {
    const Path work = fs::current_path();
    if (isRemote(work)) {
        return;
    }
    const Path root = work / "d";
    fs::remove_all(root);
    fs::create_directory(root);
    std::vector<Path> folders;
    for (int i = 0; i < 10; ++i) {
        folders.push_back(root / fmt::format("d{}", i));
        fs::create_directory(folders.back());
    }
    FileSetListener listener;
    std::set<Path> expected;
    {
        // The inner scope destroys the watcher before the results are read, so no callback can
        // still be changing the listener's set.
        efsw::FileWatcher watcher;
        for (const Path& folder : folders) {
            addWatchOrThrow(watcher, folder, &listener);
            // Called after the first folder already, so the other nine are added to a watcher that
            // has been started.
            watcher.watch();
        }
        for (const Path& folder : folders) {
            for (int j = 0; j < 50; ++j) {
                const Path file = folder / fmt::format("f{}", j);
                expected.insert(file);
                writeText(file, "x");
            }
        }
        waitForQuietPeriod(listener.lastEvent);
    }
    BOOST_CHECK_EQUAL(expected.size(), listener.actualEvents.size());
    // Needed because sameSets ignores a surplus in either set. Complete reporting means 10 folders
    // x 50 files = 500 paths.
    if (expected.size() == listener.actualEvents.size()) {
        const bool isEquals = sameSets(expected, listener.actualEvents);
        BOOST_CHECK(isEquals);
    }
    fs::remove_all(root);
}

BOOST_AUTO_TEST_CASE(efswCreateManyFilesSimultaneoulslyTest) {
    const Path work = fs::current_path();
    if (isRemote(work)) {
        return;
    }
    const Path root = work / fmt::format("{}_path", "");
    fs::remove_all(root);
    boost::system::error_code error;
    qs::util::createDirectory(root, error);
    for (int i = 0; i < 10; ++i) {
        qs::util::createDirectory(root / fmt::format("{}_path", i), error);
    }
    FileSetListener listener;
    // One set per task, sized beforehand, lets the tasks record their paths without a lock. They
    // are merged after the tasks have ended.
    std::vector<std::set<Path>> sets(10);
    {
        efsw::FileWatcher watcher;
        addWatchOrThrow(watcher, root, &listener);
        watcher.watch();
        std::vector<std::future<void>> tasks;
        for (int i = 0; i < 10; ++i) {
            // The async policy gives each task its own thread; the default policy could defer them
            // all to the wait below and run them one after another. The index is captured by value
            // because the loop changes it.
            tasks.push_back(std::async(std::launch::async, [i, root, &sets] {
                for (int n = 0; n < 100; ++n) {
                    const Path file = root / fmt::format("{}_path", i) / fmt::format("{}_path", n);
                    sets[static_cast<size_t>(i)].insert(file);
                    writeText(file, "x");
                }
            }));
        }
        for (auto& task : tasks) {
            task.wait();
        }
        waitForQuietPeriod(listener.lastEvent);
    }
    std::set<Path> expected;
    for (const auto& set : sets) {
        expected.insert(set.begin(), set.end());
    }
    // Of 10 x 100 = 1000 files some reports may be lost under this load: a differing count only
    // warns, while fewer than 50 distinct files fails the case.
    BOOST_WARN_EQUAL(expected.size(), listener.actualEvents.size());
    BOOST_CHECK_MESSAGE(listener.actualEvents.size() >= 50,
                        fmt::format("Received {} events is less than expected cap {}", listener.actualEvents.size(), 50));
    if (expected.size() == listener.actualEvents.size()) {
        const bool isEquals = sameSets(expected, listener.actualEvents);
        BOOST_CHECK(isEquals);
    }
    fs::remove_all(root);
}

namespace {

// Eight copies of a 35-character text joined by seven underscores make 287 characters, so the cut
// yields exactly 255 for any prefix. The prefix stands in front and survives the cut, which keeps
// the names distinct.
std::string longName(const std::string& prefix) {
    const std::string name = fmt::format(
        "{}this_string_has_MAX_PATH_lenght_255_this_string_has_MAX_PATH_lenght_255_this_string_has_MAX_PATH_lenght_255_"
        "this_string_has_MAX_PATH_lenght_255_this_string_has_MAX_PATH_lenght_255_this_string_has_MAX_PATH_lenght_255_"
        "this_string_has_MAX_PATH_lenght_255_this_string_has_MAX_PATH_lenght_255",
        prefix);
    return name.substr(0, 255);
}

// Every report, folders too, in arrival order.
class EventListListener : public efsw::FileWatchListener {
public:
    void handleFileAction(efsw::WatchID, const std::string& dir, const std::string& filename, efsw::Action,
                          std::string) override {
        actualEvents.push_back(Path(dir) / filename);
        lastEvent = secondsNow();
    }
    std::list<Path> actualEvents;
    std::atomic<time_t> lastEvent{0};
};

} // namespace

BOOST_AUTO_TEST_CASE(efswLongFileNameWatcherTest) {
    const Path work = fs::current_path();
    if (isRemote(work)) {
        return;
    }
    const Path n0 = work / longName("");
    // Two names of 255 and a separator already add 511 characters to the work folder's path; the
    // file written below brings that to 767.
    const Path d = n0 / longName("l1");
    boost::system::error_code error;
    fs::remove_all(n0, error);
    qs::util::createDirectory(n0, error);
    qs::util::createDirectory(d, error);
    EventListListener listener;
    {
        efsw::FileWatcher watcher;
        addWatchOrThrow(watcher, d, &listener);
        watcher.watch();
        writeText(d / longName("f"), "string str");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // One write has to yield at least two reports, such as the file's creation and its
    // modification; the list keeps repeated paths, where a set would merge them.
    BOOST_CHECK(listener.actualEvents.size() > 1);
    fs::remove_all(d);
}
