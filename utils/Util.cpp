/*
 * Reads, changes and compares file-system entries. Most calls turn the caller's path into its long
 * form, then use Boost.Filesystem or the platform functions. Status, size and write-time questions
 * go through three process-wide caches keyed by the exact path text, unless the lifetime is 0. The
 * functions that change files leave those caches alone, so with caching on a look can give the
 * state from before a write, move or removal until its entry expires. Replaced content goes
 * through a temporary sibling and a rename.
 */
#include "utils/Util.h"

#include "utils/TimeUtil.h"
#include "utils/UtilPlatform.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace fs = boost::filesystem;

namespace qs::util {

namespace {

std::atomic<int> cacheLifetime{0};

// One metadata cache: exact path text -> (expiry, value). Expired entries are never returned;
// they are swept out once an hour, counted from the cache's first use.
template <typename Value>
class MetadataCache {
public:
    // The lock is held while read runs, so a second thread asking for the same path waits and then
    // finds the stored value instead of asking the system again. The price is that a slow look
    // holds up every other user of this cache.
    template <typename Read, typename ShouldStore>
    Value get(Path_cref path, Read read, ShouldStore shouldStore) {
        // Loaded once, so the test for 0 and the expiry computed below use the same value even if
        // the setting changes meanwhile.
        const int lifetime = cacheLifetime.load();
        if (lifetime == 0) {
            return read();
        }
        std::lock_guard lock(mutex_);
        const time_t now = currentSystemTime();
        sweepIfDue(now);
        const std::string& key = path.native();
        // The expiry second itself still counts: a value stored at 100 with a lifetime of 5 is
        // returned up to 105 and read anew from 106 on.
        if (auto found = entries_.find(key); found != entries_.end() && found->second.expiry >= now) {
            return found->second.value;
        }
        Value value = read();
        if (shouldStore(value)) {
            entries_[key] = Entry{now + lifetime, value};
        } else {
            // An expired entry may still sit under this key; a result that isn't to be stored must
            // not leave it behind.
            entries_.erase(key);
        }
        return value;
    }

private:
    static constexpr time_t sweepInterval = 3600;

    struct Entry {
        time_t expiry;
        Value value;
    };

    // The caller holds mutex_. A nextSweep_ of 0 marks the first use, when there is nothing to
    // sweep and only the next time is set: a first use at 1000 sets 4600, and the first call from
    // 4600 on sweeps. The test is the exact opposite of the one in get, so no entry that could
    // still be returned is dropped.
    void sweepIfDue(time_t now) {
        if (now < nextSweep_) {
            return;
        }
        if (nextSweep_ != 0) {
            std::erase_if(entries_, [now](const auto& item) { return item.second.expiry < now; });
        }
        nextSweep_ = now + sweepInterval;
    }

    std::recursive_mutex mutex_;
    std::map<std::string, Entry> entries_;
    time_t nextSweep_ = 0;
};

// Created on first use and never destroyed, so that threads still running at exit can use them.
MetadataCache<fs::file_status>& statusCache() {
    static auto* cache = new MetadataCache<fs::file_status>();
    return *cache;
}

MetadataCache<uint64_t>& sizeCache() {
    static auto* cache = new MetadataCache<uint64_t>();
    return *cache;
}

MetadataCache<time_t>& timeCache() {
    static auto* cache = new MetadataCache<time_t>();
    return *cache;
}

// Gives the same mutex for the same path text for the life of the process. Entries are never
// removed, so the table grows by one mutex per distinct text. tableMutex guards only the look-up
// and is released before the caller locks the mutex it got.
std::shared_ptr<std::recursive_mutex> writeLockOf(const std::string& key) {
    static std::mutex tableMutex;
    static auto* table = new std::map<std::string, std::shared_ptr<std::recursive_mutex>>();
    std::lock_guard lock(tableMutex);
    auto& entry = (*table)[key];
    if (!entry) {
        entry = std::make_shared<std::recursive_mutex>();
    }
    return entry;
}

fs::path longPath(Path_cref path) {
    return toLongPath(path.string());
}

fs::file_status readStatus(Path_cref path) {
    boost::system::error_code error;
    const fs::path target = longPath(path);
    fs::file_status status = fs::status(target, error);
    // A missing entry may come with an error code too, but it is an ordinary answer and keeps its
    // type; only other failures become status_error.
    if (error && status.type() != fs::file_not_found) {
        return fs::file_status(fs::status_error, fs::perms_not_known);
    }
    return platform::adjustStatus(target, status);
}

// Appending a name and taking the parent again drops a trailing separator: "/a/b/" and "/a/b" both
// give "/a/b". It works on the text alone, so links, "." and ".." are not resolved.
std::string normalisedText(Path_cref path) {
    return (path / "1").parent_path().generic_string();
}

// The classic locale folds only ASCII letters, whatever the process locale is; other bytes must
// match exactly.
bool asciiStartsWithNoCase(const std::string& text, const std::string& prefix) {
    return boost::algorithm::istarts_with(text, prefix, std::locale::classic());
}

} // namespace

// Entries already stored keep the expiry they were given. Setting 0 bypasses them without clearing
// them, so they can be returned again if caching is turned back on before they expire.
void setMetadataCacheLifetime(int seconds) {
    cacheLifetime = seconds;
}

int metadataCacheLifetime() {
    return cacheLifetime.load();
}

Path toLongPath(const std::string& utf8) {
    return platform::longPathFromUtf8(utf8);
}

// Missing and failed results are not stored, so a file that appears is seen by the next call,
// while a found one may be answered from the cache after it is gone.
fs::file_status fileStatus(Path_cref path) {
    return statusCache().get(path, [&] { return readStatus(path); }, [](const fs::file_status& status) {
        return status.type() != fs::status_error && status.type() != fs::file_not_found;
    });
}

bool existsRegularFile(Path_cref path) {
    try {
        return fileStatus(path).type() == fs::regular_file;
    } catch (...) {
        return false;
    }
}

bool existsDirectory(Path_cref path) {
    try {
        return fileStatus(path).type() == fs::directory_file;
    } catch (...) {
        return false;
    }
}

// Only regular files and directories count, links followed; a socket, pipe or device gives false.
bool existsPath(Path_cref path) {
    try {
        const auto type = fileStatus(path).type();
        return type == fs::regular_file || type == fs::directory_file;
    } catch (...) {
        return false;
    }
}

// Unlike fileStatus, every result is stored, including the 0 that stands for a failure.
uint64_t fileSize(Path_cref path) {
    return sizeCache().get(path, [&]() -> uint64_t {
        // One look: the size query fails for anything but a regular file (a missing one too).
        boost::system::error_code error;
        const auto size = fs::file_size(longPath(path), error);
        return error ? 0 : size;
    }, [](uint64_t) { return true; });
}

TimePoint lastWriteTime(Path_cref path) {
    const time_t seconds = timeCache().get(path, [&]() -> time_t {
        boost::system::error_code error;
        const time_t written = fs::last_write_time(longPath(path), error);
        // The 0 of a failure skips the clock conversion, so callers get exactly the moment 0 and
        // can test for it.
        return error ? 0 : toServerTime(written);
    }, [](time_t) { return true; });
    return std::chrono::system_clock::from_time_t(seconds);
}

namespace {

// path: the path as the caller gave it; its long form is made only for a system that adjusts
// statuses (none of a folder walk's many looks pays for it otherwise).
FileFacts factsFrom(Path_cref path, const platform::RawFacts& raw) {
    FileFacts facts;
    facts.status = raw.status;
    const bool found = raw.status.type() != fs::status_error && raw.status.type() != fs::file_not_found;
    if (found) {
        if constexpr (platform::adjustsStatus) {
            facts.status = platform::adjustStatus(longPath(path), raw.status);
        }
        facts.size = raw.size;
        facts.lastWrite = std::chrono::system_clock::from_time_t(toServerTime(raw.lastWrite));
        facts.stamp = raw.stamp;
    } else {
        // As lastWriteTime: the moment 0 when the time can't be read.
        facts.lastWrite = std::chrono::system_clock::from_time_t(0);
    }
    return facts;
}

} // namespace

// With caches on, the three values come from separate looks, perhaps of different ages, and the
// stamp stays zero, so its known() is false. With caches off, all of them come from one look.
FileFacts fileFacts(Path_cref path) {
    if (cacheLifetime.load() != 0) {
        // The caches answer each question on its own.
        return {fileStatus(path), fileSize(path), lastWriteTime(path), {}};
    }
    return factsFrom(path, platform::readFacts(longPath(path)));
}

// With caches on, no folder is opened and folder_ stays -1, the same value a failed open gives;
// facts then takes the whole path for each entry.
FolderLook::FolderLook(Path_cref folder) : path_(folder) {
    if (cacheLifetime.load() == 0) {
        folder_ = platform::openFolder(longPath(folder));
    }
}

FolderLook::~FolderLook() {
    platform::closeFolder(folder_);
}

// For folder "/data", the entry "/data/a.txt" gives the name "a.txt" and is looked up in the open
// folder. "/data2/a" fails the separator test, and "/data/sub/a" leaves a name with a separator in
// it; both go by the whole path.
FileFacts FolderLook::facts(Path_cref entry) const {
    const std::string& text = entry.native();
    const std::string& folder = path_.native();
    // The folder's own text, one separator, the name (the end of the entry's text, so it ends
    // where the text does).
    const bool inFolder = text.size() > folder.size() + 1 && text.compare(0, folder.size(), folder) == 0 &&
                          fs::path::preferred_separator == text[folder.size()];
    const char* name = inFolder ? text.c_str() + folder.size() + 1 : nullptr;
    const std::string_view nameText = name != nullptr ? std::string_view(name) : std::string_view();
    // The lifetime is tested again because caching may have been turned on since the folder was
    // opened.
    if (folder_ < 0 || cacheLifetime.load() != 0 || !inFolder || nameText == "." || nameText == ".." ||
        nameText.find(fs::path::preferred_separator) != std::string_view::npos) {
        return fileFacts(entry);
    }
    return factsFrom(entry, platform::readFactsAt(folder_, name));
}

FolderListing listFolderNames(Path_cref folder, std::vector<std::string>& names) {
    return platform::listNames(longPath(folder), names);
}

// Takes server-clock time and converts it back, the reverse of lastWriteTime. Only whole seconds
// are kept.
bool setLastWriteTime(Path_cref path, TimePoint time) {
    boost::system::error_code error;
    fs::last_write_time(longPath(path), fromServerTime(std::chrono::system_clock::to_time_t(time)), error);
    return !error;
}

// Nothing tells the caller of a failure, so whoever needs the directory must notice from the next
// step, as stringTofile does when its write fails.
void prepareDir(Path_cref path) {
    try {
        const fs::path target = longPath(path);
        boost::system::error_code error;
        fs::file_status status = fs::status(target, error);
        if (status.type() == fs::directory_file) {
            return;
        }
        // What stands at the path is unknown here, so nothing is removed.
        if (error && status.type() != fs::file_not_found) {
            return;
        }
        if (status.type() != fs::file_not_found && status.type() != fs::directory_file) {
            // This form throws on failure, which jumps to the catch and skips the creation.
            fs::remove(target);
        }
        status = fs::status(target, error);
        if (status.type() == fs::file_not_found) {
            fs::create_directories(target);
        }
    } catch (...) {
    }
}

bool createDirectory(Path_cref path, boost::system::error_code& error) {
    return fs::create_directory(longPath(path), error);
}

// False both when the directory was already there and when creating it failed.
bool createDirectories(Path_cref path) {
    boost::system::error_code error;
    return fs::create_directories(longPath(path), error);
}

void setPermissions(Path_cref path, fs::perms permissions) {
    boost::system::error_code error;
    fs::permissions(longPath(path), permissions, error);
}

bool removeFile(Path_cref path) {
    return platform::removeEntry(longPath(path));
}

uint64_t removeAll(Path_cref path) {
    const fs::path target = longPath(path);
    boost::system::error_code error;
    const uint64_t removed = fs::remove_all(target, error);
    // The link itself is looked at, not its target, so a dangling link that is left over still
    // counts as something to remove.
    if (fs::exists(fs::symlink_status(target, error))) {
        platform::forceRemoveTree(target);
    }
    return removed;
}

void moveFile(Path_cref from, Path_cref to) {
    const fs::path source = longPath(from);
    const fs::path target = longPath(to);
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (!error) {
        return;
    }
    // The rename failed (another volume, for example): copy next to the target, then swap the
    // copy into place, so that the old target is only replaced by complete content.
    const fs::path staging = platform::temporarySibling(target);
    try {
        fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
        // A file can't be renamed over a directory, so a directory in the way is removed first,
        // and only once the copy is complete.
        if (existsDirectory(to)) {
            fs::remove_all(target);
        }
        fs::rename(staging, target);
    } catch (...) {
        // A separate error code keeps a failed clean-up from replacing the exception being
        // rethrown.
        boost::system::error_code ignored;
        fs::remove(staging, ignored);
        throw;
    }
    // The source goes last, when the target is in place. The result is ignored: if the removal
    // fails, both files exist and the move still counts as done.
    removeFile(from);
}

Path absolutePath(Path_cref path) {
    return platform::absolutePath(longPath(path), path);
}

Path weaklyCanonical(Path_cref absolute, boost::system::error_code& error) {
    error.clear();
    // The same walk as boost::filesystem::weakly_canonical: up from the full path to the first
    // level that exists, which is made canonical, then the missing rest appended.
    Path head = absolute;
    size_t missing = 0;
    std::optional<Path> found;
    // Each round drops one component and counts it. For "/a/b/c/d" where only "/a/b" exists, head
    // ends at "/a/b" with missing at 2.
    while (!head.empty()) {
        found = platform::canonicalExisting(longPath(head), error);
        if (found || error) {
            break;
        }
        head.remove_filename();
        ++missing;
    }
    // The platform can't answer in one look-up, so Boost resolves the path by parts and sets the
    // error anew.
    if (error == boost::system::errc::operation_not_supported) {
        return fs::weakly_canonical(absolute, error);
    }
    if (error) {
        return Path();
    }
    if (!found) {
        return absolute.lexically_normal();
    }
    Path tail;
    bool dots = false;
    // Steps back from the end by the number of dropped components, so the tail starts right after
    // the existing part: "c/d" in the case above.
    auto part = absolute.end();
    for (size_t i = 0; i < missing; ++i) {
        --part;
    }
    for (; part != absolute.end(); ++part) {
        tail /= *part;
        dots = dots || *part == "." || *part == "..";
    }
    if (tail.empty()) {
        return *found;
    }
    Path result = *found / tail;
    // The found part is already canonical, so only dots in the tail call for normalising: with "x"
    // missing, "/a/x/../b" joins to "/a" and "x/../b" and becomes "/a/b".
    return dots ? result.lexically_normal() : result;
}

Path displayCasePath(Path_cref path) {
    return platform::displayCasePath(path);
}

fs::space_info freeSpace(Path_cref path) {
    boost::system::error_code error;
    fs::space_info info = fs::space(longPath(path), error);
    if (error) {
        return fs::space_info{0, 0, 0};
    }
    return info;
}

// A missing path fails the check and so counts as empty.
bool isEmptyPath(Path_cref path) {
    boost::system::error_code error;
    const bool empty = fs::is_empty(longPath(path), error);
    return error ? true : empty;
}

bool hasWritePermission(Path_cref directory) {
    const fs::path probe = longPath(directory) / "_test_write_permission";
    {
        // The inner block closes the file before it is removed. An existing file of this name is
        // emptied and then removed too.
        std::ofstream file(probe.native(), std::ios::binary | std::ios::trunc);
        if (!file) {
            return false;
        }
    }
    boost::system::error_code error;
    fs::remove(probe, error);
    return true;
}

std::string getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

// The lock spans both the folder's creation and the replacement. It goes by the path text as
// given, so two spellings of one file don't share it. A bare file name has no parent and skips
// prepareDir.
bool stringTofile(const std::string& text, Path_cref path) {
    const std::string key = path.native();
    const auto writeLock = writeLockOf(key);
    std::lock_guard lock(*writeLock);
    if (path.has_parent_path()) {
        prepareDir(path.parent_path());
    }
    return platform::replaceFileContent(longPath(path), text);
}

// An empty file gives empty text, not nullopt. The size is taken first: a file that shrinks before
// the read gives nullopt, one that grows is cut at the earlier size.
std::optional<std::string> fileToString(Path_cref path) {
    try {
        std::ifstream file(longPath(path).native(), std::ios::binary);
        if (!file) {
            return std::nullopt;
        }
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        if (size < 0) {
            return std::nullopt;
        }
        std::string content(static_cast<size_t>(size), '\0');
        file.seekg(0, std::ios::beg);
        file.read(content.data(), size);
        if (!file) {
            return std::nullopt;
        }
        return content;
    } catch (...) {
        return std::nullopt;
    }
}

// The added "/" makes the match end at a component: "/a/bc/" does not start with "/a/b/", while
// "/a/b/" and "/a/b/c/" do.
bool hasParentOrEquals(Path_cref path, Path_cref parent) {
    return asciiStartsWithNoCase(normalisedText(path) + "/", normalisedText(parent) + "/");
}

bool pathEquals(Path_cref a, Path_cref b) {
    return boost::algorithm::iequals(normalisedText(a), normalisedText(b), std::locale::classic());
}

std::string fileTypeName(const fs::file_status& status) {
    // The cast lets the switch work on plain numbers, so a value without a case here, such as 9,
    // gets the default text.
    switch (static_cast<int>(status.type())) {
    case 0: return "status_error";
    case 1: return "file_not_found";
    case 2: return "regular_file";
    case 3: return "directory_file";
    case 4: return "symlink_file";
    case 5: return "block_file";
    case 6: return "character_file";
    case 7: return "fifo_file";
    case 8: return "socket_file";
    case 10: return "type_unknown";
    default: return "not a valid enumeration constant";
    }
}

} // namespace qs::util
