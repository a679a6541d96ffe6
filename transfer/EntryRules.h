#pragma once
// The rules by which every walk of a local folder that uploads (the backup scan, and the folder
// upload of `cli cp` and POST /rest/backup) takes or leaves out one entry, kept in one place so
// that the walks cannot drift apart:
// - judgeEntry: a name the ignore list matches is left out quietly; a name with a control
//   character or one that is not well-formed UTF-8 (the reason shows its bytes as "\xHH"), and an
//   entry that is neither file nor folder, is skipped with a reason the walk reports as a job
//   error and counts as skipped; the other entries of the folder are walked all the same;
// - unreadableFile: a file the process can't read is skipped with the reason the system gives;
// - FolderNames: two local entries of one folder never share one cloud object; the second name
//   that spells like an earlier one is refused.
//
// Threads: judgeEntry may be called from any thread; a FolderNames belongs to one walk of one
// folder. Nothing here throws for a name.

#include "utils/Types.h"

#include <boost/filesystem/file_status.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>

namespace qs {

struct EntryVerdict {
    enum Kind { Take, Ignore, Skip };
    Kind kind = Take;
    // For Ignore, the log text of the reason; for Skip, the job error.
    std::string reason;
};

// The verdict on one entry, from its name and its status (symbolic links followed). Symbolic
// links and the job's own include rules are the walk's business.
EntryVerdict judgeEntry(Path_cref entry, const boost::filesystem::file_status& status);

// A regular file that a walk would send but this process can't open for reading (its mode, an
// access list, a security module): the job error that says why. Empty when the file opens, and
// when it is gone (a vanished file is no file left out).
std::optional<std::string> unreadableFile(Path_cref file);
// How unreadableFile opens a file: the errno of a failed open, 0 when the file opened. Tests that
// run as root, who may read every file, put a probe of their own here; an empty function puts the
// system's open back. Any thread.
void setReadProbe(std::function<int(Path_cref)> probe);

// The job error of an entry that is neither a file nor a folder, naming what it is in a person's
// words ("Not backed up: a named pipe ...").
std::string unsupportedTypeReason(const boost::filesystem::file_status& status);

// The job error of an entry whose name (or, when the name is fine, a folder above it) is not
// well-formed UTF-8, naming it with its bad bytes escaped ("caf\xe9").
std::string invalidNameReason(Path_cref entry);
// The job error of a link to a folder that a walk leaves out.
extern const char* const linkToFolderReason;
// Whether the entry is a link to a folder whose own place (not its target) lies inside one of the
// include paths: walks never follow one, so no folder is walked twice or in a loop. status is the
// entry's status with links followed; an entry whose link can't be read counts as one.
bool isLinkToFolderInside(Path_cref entry, const boost::filesystem::file_status& status,
                          const std::list<Path>& includePaths);
// The job error of an entry the ignore list leaves out (reason: the Ignore verdict's text), with
// the number of files a folder took along when given.
std::string ignoredEntryReason(const std::string& reason, std::optional<uint64_t> files = std::nullopt);

class FolderNames;

// judgeEntry, then for an entry it takes the claim of its cloud name in the folder: a name taken
// by an earlier entry is skipped with the claim's job error.
EntryVerdict judgeEntry(Path_cref entry, const boost::filesystem::file_status& status, FolderNames& names);

class FolderNames {
public:
    // Claims the cloud name of the local name for this folder. Empty when the name is free (or
    // was claimed by the same local name before); otherwise the job error that refuses it, naming
    // both local names.
    std::optional<std::string> claim(Path_cref entry);

private:
    // The claims live in one growing buffer of the folder's, given back whole when the folder is
    // done: a scan claims a name for every entry.
    std::pmr::monotonic_buffer_resource memory_;
    // Cloud name -> the local name that claimed it; asked once per entry of every scan.
    std::pmr::unordered_map<std::pmr::string, std::pmr::string> claimed_{&memory_};
};

} // namespace qs
