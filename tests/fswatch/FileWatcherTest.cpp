// Labels: fswatch
#include "fswatch/FileWatcher.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::string path;
    efsw::Action action;
    std::string oldName;

    bool operator==(const Seen&) const = default;
};

// Collects events and lets the test wait for one: the waits end on the event, never on a clock.
class Recorder : public efsw::FileWatchListener {
public:
    void handleFileAction(efsw::WatchID, const std::string& directory, const std::string& filename,
                          efsw::Action action, std::string oldFilename) override {
        std::lock_guard lock(mutex);
        events.push_back({directory + filename, action, oldFilename});
        arrived.notify_all();
    }

    // Waits until an event like this one has arrived; returns every event seen before it.
    std::vector<Seen> waitFor(const Seen& wanted) {
        std::unique_lock lock(mutex);
        size_t index = 0;
        arrived.wait(lock, [&] {
            for (; index < events.size(); ++index) {
                if (events[index] == wanted) {
                    return true;
                }
            }
            return false;
        });
        return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(index)};
    }

    std::vector<Seen> all() {
        std::lock_guard lock(mutex);
        return events;
    }

    bool contains(const std::string& path) {
        std::lock_guard lock(mutex);
        return std::any_of(events.begin(), events.end(), [&](const Seen& seen) { return seen.path == path; });
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Seen> events;
};

std::string text(const qs::Path& path) {
    return path.string();
}

struct Watched {
    qs::test::TempDir dir;
    Recorder recorder;
    efsw::FileWatcher watcher;

    explicit Watched(bool generic = false) : watcher(generic) {
        watcher.setPollInterval(std::chrono::milliseconds(5));
    }

    efsw::WatchID watch(const qs::Path& folder, bool recursive = true) {
        const efsw::WatchID id = watcher.addWatch(text(folder), &recorder, recursive);
        BOOST_TEST_REQUIRE(id > 0, efsw::Errors::Log::getLastErrorLog());
        watcher.watch();
        return id;
    }
};

// The same life of a nested tree, for both back ends: the events each step must produce.
void runNestedTreeCase(bool generic) {
    Watched w(generic);
    const qs::Path top = w.dir / "top";
    boost::filesystem::create_directories(top / "a");
    w.watch(top);

    // A folder made after the watch, and a file in it: the new folder is watched too.
    boost::filesystem::create_directories(top / "a" / "new");
    qs::test::writeFile(top / "a" / "new" / "f.txt", "one");
    w.recorder.waitFor({text(top / "a" / "new" / "f.txt"), efsw::Add, ""});

    qs::test::writeFile(top / "a" / "new" / "f.txt", "two, longer");
    w.recorder.waitFor({text(top / "a" / "new" / "f.txt"), efsw::Modified, ""});

    boost::filesystem::rename(top / "a" / "new" / "f.txt", top / "a" / "new" / "g.txt");
    w.recorder.waitFor({text(top / "a" / "new" / "g.txt"), efsw::Moved, "f.txt"});

    // A renamed folder keeps reporting under its new name.
    boost::filesystem::rename(top / "a" / "new", top / "a" / "renamed");
    w.recorder.waitFor({text(top / "a" / "renamed"), efsw::Moved, "new"});
    qs::test::writeFile(top / "a" / "renamed" / "h.txt", "x");
    w.recorder.waitFor({text(top / "a" / "renamed" / "h.txt"), efsw::Add, ""});

    // Between two folders: gone here, there now.
    boost::filesystem::rename(top / "a" / "renamed" / "h.txt", top / "h.txt");
    w.recorder.waitFor({text(top / "a" / "renamed" / "h.txt"), efsw::Delete, ""});
    w.recorder.waitFor({text(top / "h.txt"), efsw::Add, ""});

    boost::filesystem::remove(top / "a" / "renamed" / "g.txt");
    w.recorder.waitFor({text(top / "a" / "renamed" / "g.txt"), efsw::Delete, ""});
}

} // namespace

BOOST_AUTO_TEST_SUITE(FileWatcherTest)

BOOST_AUTO_TEST_CASE(native_watch_reports_changes_in_nested_folders) {
    runNestedTreeCase(false);
}

BOOST_AUTO_TEST_CASE(polling_watch_reports_changes_in_nested_folders) {
    runNestedTreeCase(true);
}

BOOST_AUTO_TEST_CASE(moves_into_and_out_of_the_tree_are_adds_and_deletes) {
    Watched w;
    const qs::Path inside = w.dir / "inside";
    const qs::Path outside = w.dir / "outside";
    boost::filesystem::create_directories(inside);
    boost::filesystem::create_directories(outside / "brought" / "deep");
    qs::test::writeFile(outside / "brought" / "deep" / "old.txt", "x");
    w.watch(inside);

    boost::filesystem::rename(outside / "brought", inside / "brought");
    w.recorder.waitFor({text(inside / "brought"), efsw::Add, ""});
    // What the arriving folder already held is reported, and it is watched from now on.
    w.recorder.waitFor({text(inside / "brought" / "deep" / "old.txt"), efsw::Add, ""});
    qs::test::writeFile(inside / "brought" / "deep" / "fresh.txt", "x");
    w.recorder.waitFor({text(inside / "brought" / "deep" / "fresh.txt"), efsw::Add, ""});

    boost::filesystem::rename(inside / "brought", outside / "taken");
    w.recorder.waitFor({text(inside / "brought"), efsw::Delete, ""});
    // The folder that left is no longer watched: its change comes before the marker, or never.
    qs::test::writeFile(outside / "taken" / "deep" / "late.txt", "x");
    qs::test::writeFile(inside / "marker", "x");
    w.recorder.waitFor({text(inside / "marker"), efsw::Add, ""});
    BOOST_TEST(!w.recorder.contains(text(inside / "brought" / "deep" / "late.txt")));
}

BOOST_AUTO_TEST_CASE(refusals_name_their_reason) {
    Watched w;
    const qs::Path folder = w.dir / "folder";
    boost::filesystem::create_directories(folder);
    qs::test::writeFile(w.dir / "plain.txt", "x");
    w.watch(folder);

    const struct {
        std::string directory;
        efsw::WatchID expected;
        std::string text;
    } cases[] = {
        {text(folder), efsw::Errors::FileRepeated, "is being watched already"},
        {text(folder) + "/", efsw::Errors::FileRepeated, "is being watched already"},
        {text(w.dir / "missing"), efsw::Errors::FileNotFound, "File not found: "},
        {text(w.dir / "plain.txt"), efsw::Errors::FileNotFound, "File not found: "},
        {"", efsw::Errors::FileNotFound, "File not found: "},
        {"//server/share", efsw::Errors::FileRemote, "remote file system"},
    };
    for (const auto& c : cases) {
        BOOST_TEST(w.watcher.addWatch(c.directory, &w.recorder, true) == c.expected, c.directory);
        BOOST_TEST(efsw::Errors::Log::getLastErrorLog().find(c.text) != std::string::npos, c.directory);
    }
    BOOST_TEST(w.watcher.directories().size() == 1u);
}

BOOST_AUTO_TEST_CASE(removal_by_prefix_takes_one_watch_at_or_below_the_folder) {
    Watched w;
    const qs::Path data = w.dir / "data";
    const qs::Path database = w.dir / "database";
    boost::filesystem::create_directories(data / "sub");
    boost::filesystem::create_directories(database);
    w.watch(database);
    w.watch(data);
    w.watch(data / "sub");

    w.watcher.removeWatch(text(data) + "/", true);
    BOOST_TEST(w.watcher.directories() ==
                   (std::vector<std::string>{text(database) + "/", text(data / "sub") + "/"}),
               boost::test_tools::per_element());

    // The removed watch reports nothing more; the overlapping one below it still does.
    qs::test::writeFile(data / "top.txt", "x");
    qs::test::writeFile(data / "sub" / "below.txt", "x");
    w.recorder.waitFor({text(data / "sub" / "below.txt"), efsw::Add, ""});
    BOOST_TEST(!w.recorder.contains(text(data / "top.txt")));

    w.watcher.removeWatch(text(data / "nothing") + "/", true);
    w.watcher.removeWatch(text(data / "sub"));
    BOOST_TEST(w.watcher.directories() == (std::vector<std::string>{text(database) + "/"}),
               boost::test_tools::per_element());
}

BOOST_AUTO_TEST_CASE(a_deleted_folder_can_be_watched_again_when_it_comes_back) {
    Watched w;
    const qs::Path folder = w.dir / "lost";
    boost::filesystem::create_directories(folder / "inner");
    w.watch(folder);

    boost::filesystem::remove_all(folder);
    w.recorder.waitFor({text(folder / "inner"), efsw::Delete, ""});
    boost::filesystem::create_directories(folder);
    // The old watch stood for a folder that is gone: the one there now gets a watch of its own.
    const efsw::WatchID again = w.watch(folder);
    qs::test::writeFile(folder / "back.txt", "x");
    w.recorder.waitFor({text(folder / "back.txt"), efsw::Add, ""});
    BOOST_TEST(w.watcher.directories() == (std::vector<std::string>{text(folder) + "/"}),
               boost::test_tools::per_element());
    BOOST_TEST(again > 1);
}

BOOST_AUTO_TEST_CASE(watchers_come_and_go_while_files_change) {
    qs::test::TempDir dir;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            qs::test::writeFile(dir / "testfile", "x");
        }
    });
    Recorder recorder;
    for (int round = 0; round < 50; ++round) {
        efsw::FileWatcher watcher;
        BOOST_TEST_REQUIRE(watcher.addWatch(text(dir.path()), &recorder, true) > 0);
        watcher.watch();
    }
    stop = true;
    writer.join();
}

BOOST_AUTO_TEST_CASE(linked_folders_are_followed_only_when_asked_and_in_scope) {
    Watched w;
    const qs::Path top = w.dir / "top";
    boost::filesystem::create_directories(top / "real");
    boost::filesystem::create_directories(w.dir / "elsewhere");
    boost::filesystem::create_directory_symlink(top / "real", top / "inner-link");
    boost::filesystem::create_directory_symlink(w.dir / "elsewhere", top / "outer-link");
    w.watcher.followSymlinks(true);
    w.watch(top);

    qs::test::writeFile(w.dir / "elsewhere" / "out.txt", "x");
    qs::test::writeFile(top / "real" / "in.txt", "x");
    // The in-scope link's folder is the same folder as "real": one kernel watch, reported once.
    w.recorder.waitFor({text(top / "real" / "in.txt"), efsw::Add, ""});
    BOOST_TEST(!w.recorder.contains(text(top / "outer-link" / "out.txt")));
}

// A tree that stands before the watch is armed to its depth through its listing: folders among
// many files, a link to a folder outside it, a link back up to a folder of its own (a loop), a
// folder that can't be listed, and nothing above the watched folder.
BOOST_AUTO_TEST_CASE(a_tree_standing_before_the_watch_is_armed_to_its_depth) {
    Watched w;
    const qs::Path top = w.dir / "top";
    const qs::Path deep = top / "a" / "b" / "c";
    boost::filesystem::create_directories(deep);
    boost::filesystem::create_directories(w.dir / "elsewhere" / "inner");
    for (const qs::Path& level : {top, top / "a", top / "a" / "b", deep}) {
        for (int i = 0; i < 20; ++i) {
            qs::test::writeFile(level / fmt::format("file{:02}.txt", i), "x");
        }
    }
    boost::filesystem::create_directory_symlink(w.dir / "elsewhere", top / "a" / "outer-link");
    // Its target is armed on the way down to it, whatever the listing's order.
    boost::filesystem::create_directory_symlink(top / "a", deep / "loop");
    // Root lists any folder: there the unreadable one is an ordinary folder.
    const qs::Path locked = top / "locked";
    boost::filesystem::create_directories(locked / "inside");
    boost::filesystem::permissions(locked, boost::filesystem::no_perms);
    struct Unlock {
        qs::Path folder;
        ~Unlock() { boost::filesystem::permissions(folder, boost::filesystem::owner_all); }
    } unlock{locked};
    w.watcher.followSymlinks(true);
    w.watcher.allowOutOfScopeLinks(true);
    w.watch(top);

    qs::test::writeFile(w.dir / "above.txt", "x");
    qs::test::writeFile(w.dir / "elsewhere" / "inner" / "out.txt", "x");
    w.recorder.waitFor({text(top / "a" / "outer-link" / "inner" / "out.txt"), efsw::Add, ""});
    qs::test::writeFile(deep / "file07.txt", "changed, longer");
    w.recorder.waitFor({text(deep / "file07.txt"), efsw::Modified, ""});
    qs::test::writeFile(deep / "new.txt", "x");
    w.recorder.waitFor({text(deep / "new.txt"), efsw::Add, ""});
    qs::test::writeFile(top / "marker", "x");
    w.recorder.waitFor({text(top / "marker"), efsw::Add, ""});
    // Each change only under the path it was armed by.
    BOOST_TEST(!w.recorder.contains(text(w.dir / "above.txt")));
    BOOST_TEST(!w.recorder.contains(text(w.dir / "elsewhere" / "inner" / "out.txt")));
    BOOST_TEST(!w.recorder.contains(text(deep / "loop" / "b" / "c" / "new.txt")));
}

struct RemoteCase {
    const char* path;
    bool remote;
};

std::ostream& operator<<(std::ostream& out, const RemoteCase& c) {
    return out << c.path;
}

const RemoteCase remoteCases[] = {
    {"//server/share", true}, {"\\\\server\\share", true}, {"/\\server", true},
    {"/", false},             {"/tmp", false},             {"relative/path", false},
};

BOOST_DATA_TEST_CASE(remote_paths_are_told_apart, boost::unit_test::data::make(remoteCases), c) {
    BOOST_TEST(efsw::FileSystem::isRemoteFS(c.path) == c.remote);
}

BOOST_AUTO_TEST_SUITE_END()
