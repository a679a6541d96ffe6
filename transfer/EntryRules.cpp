/*
 * Judges the entries met while walking folders for backup and words the reason shown when one is
 * left out. The basic judgement works from the path and a status the caller has already read; a
 * second form adds the check that no two names in a folder end up as one cloud name, using a name
 * record the caller keeps across calls. Whether a file can be opened, and whether an entry is a
 * link to a folder, are separate questions the caller asks on its own. The one state shared
 * between threads here is the replaceable read probe, held under a mutex.
 */
#include "transfer/EntryRules.h"

#include "cloud/CFSObjectSource.h"
#include "core/CFSObject.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace qs {

namespace fs = boost::filesystem;

const char* const linkToFolderReason = "Not backed up: a link to a folder (links to folders are not followed)";

// The status must be the one read through links: a link's own status is never a directory and
// would end the test at once. The path is made absolute without resolving links, so it is the
// link's own place that is compared with the include paths, not its target's.
bool isLinkToFolderInside(Path_cref entry, const fs::file_status& status, const std::list<Path>& includePaths) {
    if (!fs::is_directory(status)) {
        return false;
    }
    try {
        if (!fs::is_symlink(fs::symlink_status(util::toLongPath(entry.string())))) {
            return false;
        }
        const Path place = fs::absolute(entry);
        for (const Path& include : includePaths) {
            if (util::hasParentOrEquals(place, include)) {
                return true;
            }
        }
        return false;
    } catch (...) {
        // A folder whose link status can't be read counts as such a link.
        return true;
    }
}

// With one file the brackets end in "; 1 file", with 0 or 3 in "; 0 files" or "; 3 files"; without
// a count they hold the reason alone.
std::string ignoredEntryReason(const std::string& reason, std::optional<uint64_t> files) {
    std::string count;
    if (files) {
        count = *files == 1 ? std::string("; 1 file") : fmt::format("; {} files", *files);
    }
    return fmt::format("Not backed up: left out by the built-in ignore list ({}{})", reason, count);
}

std::string unsupportedTypeReason(const fs::file_status& status) {
    const char* what = "something that is neither a file nor a folder";
    switch (status.type()) {
    case fs::fifo_file:
        what = "a named pipe (FIFO)";
        break;
    case fs::socket_file:
        what = "a socket";
        break;
    case fs::block_file:
        what = "a block device";
        break;
    case fs::character_file:
        what = "a character device";
        break;
    default:
        break;
    }
    return fmt::format("Not backed up: it is {}; only files and folders are backed up", what);
}

std::string invalidNameReason(Path_cref entry) {
    const std::string name = entry.filename().string();
    if (!util::isValidUtf8(name)) {
        return fmt::format("Not backed up: the name \"{}\" is not valid UTF-8 (the cloud holds UTF-8 names only)",
                           util::shownText(name));
    }
    // The last name is valid here, so the bad bytes sit in a folder above it and the whole path is
    // shown.
    return fmt::format("Not backed up: the path \"{}\" is not valid UTF-8 (the cloud holds UTF-8 names only)",
                       util::shownText(entry.string()));
}

EntryVerdict judgeEntry(Path_cref entry, const fs::file_status& status) {
    const bool known = fs::is_regular_file(status) || fs::is_directory(status);
    // A failed or missing status says nothing about the type, so it goes on to the ignore rules
    // instead of being reported as an unsupported type.
    if (!known && status.type() != fs::status_error && status.type() != fs::file_not_found) {
        return {EntryVerdict::Skip, unsupportedTypeReason(status)};
    }
    const std::error_code ignored = CFSObjectSource::shouldIgnoreFile(entry, status);
    if (!ignored) {
        return {};
    }
    switch (static_cast<IgnoreFile>(ignored.value())) {
    case IgnoreFile::controlSymbols:
        return {EntryVerdict::Skip, "Not backed up: the name holds a control character"};
    case IgnoreFile::invalidUtf8:
        return {EntryVerdict::Skip, invalidNameReason(entry)};
    case IgnoreFile::specialFileType:
        return {EntryVerdict::Skip, unsupportedTypeReason(status)};
    default:
        // Unlike the Skip texts, which are whole sentences, this carries the bare message of the
        // rule.
        return {EntryVerdict::Ignore, ignored.message()};
    }
}

namespace {

int openForReading(Path_cref file) {
    // Non-blocking: a file swapped for a FIFO since its status was read must not stop the walk.
    const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
        return errno;
    }
    ::close(probe);
    return 0;
}

std::mutex readProbeMutex;
std::function<int(Path_cref)> readProbe;

} // namespace

void setReadProbe(std::function<int(Path_cref)> probe) {
    std::lock_guard lock(readProbeMutex);
    readProbe = std::move(probe);
}

std::optional<std::string> unreadableFile(Path_cref file) {
    std::function<int(Path_cref)> probe;
    {
        // The probe is copied under the lock and run after its release, so a slow probe holds up
        // no one and may itself call setReadProbe.
        std::lock_guard lock(readProbeMutex);
        probe = readProbe;
    }
    const int error = probe ? probe(file) : openForReading(file);
    // A file that vanished since it was listed isn't reported as unreadable, so an empty result
    // doesn't prove that it exists.
    if (error == 0 || error == ENOENT || error == ENOTDIR) {
        return std::nullopt;
    }
    return fmt::format("Not backed up: the file can't be read ({})", std::strerror(error));
}

EntryVerdict judgeEntry(Path_cref entry, const fs::file_status& status, FolderNames& names) {
    EntryVerdict verdict = judgeEntry(entry, status);
    if (verdict.kind != EntryVerdict::Take) {
        return verdict;
    }
    // Names are claimed after the other rules pass, so a skipped entry can't take a cloud name
    // from a sibling that can be backed up.
    if (auto taken = names.claim(entry)) {
        return {EntryVerdict::Skip, std::move(*taken)};
    }
    return verdict;
}

// The first claimant keeps the cloud name: if A and B both map to C, A passes, B gets the reason
// naming A, and A passes again when repeated. Folders aren't compared, so each folder needs its
// own record.
std::optional<std::string> FolderNames::claim(Path_cref entry) {
    const std::string local = entry.filename().string();
    std::string cloud;
    try {
        cloud = CFSObject::cloudNameOf(local);
    } catch (const std::exception&) {
        // A name cut inside a UTF-8 sequence has no cloud name; the name rules refuse it anyway.
        return std::nullopt;
    }
    const auto [place, added] = claimed_.try_emplace(std::pmr::string(cloud, &memory_), local);
    const std::string_view claimedBy = place->second;
    if (added || claimedBy == local) {
        return std::nullopt;
    }
    return fmt::format("Not backed up: \"{}\" and \"{}\" have one cloud name \"{}\"", claimedBy, local, cloud);
}

} // namespace qs
