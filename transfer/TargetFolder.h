#pragma once
// The folder a download writes into, held open by a descriptor from the moment it was checked:
// the part file is made in it (exclusive, under a name of its own, never through a link), given
// its mode and time through its own descriptor and renamed over the target name within it. A symbolic link swapped in
// for the folder or for either name after the folder was opened is never followed.
//
// It is also the one walker of a restored tree: a restore, a folder download and a cloud-link
// download open their target once (the folder the user chose, as it stands then) and reach every
// folder below it with reach(), one name at a time from the descriptor of the level above
// (O_NOFOLLOW | O_DIRECTORY), making the missing ones with mkdirat. Whatever another user swaps in
// on the way later (a link, a file) ends that walk with an error; nothing is written through it.
//
// Failures throw std::system_error with the errno of the call and a text naming the path.
// Its const members only make calls on its own descriptor, so one value may serve several threads
// at once (a restore's download workers share it); it closes its descriptor when it goes.

#include "utils/Types.h"

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qs {

// A part file being written: its name in its folder and its open descriptor, which every later
// step (writing, mode, time, size) uses. Closes the descriptor when it goes; removing the name is
// the folder's (TargetFolder::remove).
class PartFile {
public:
    PartFile() = default;
    ~PartFile();
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    // Appends bytes; throws std::system_error naming the part.
    void write(const char* data, size_t size);

private:
    friend class TargetFolder;
    PartFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void reset(int fd);

    int fd_ = -1;
    std::string name_;
};

class TargetFolder {
public:
    // Opens `folder` for the writes below; with `noLink`, never a link in its place (a folder
    // the restore made itself), else a link the user made there is taken as it stands now.
    TargetFolder(const Path& folder, bool noLink);
    ~TargetFolder();
    TargetFolder(TargetFolder&& other) noexcept;
    TargetFolder& operator=(TargetFolder&& other) noexcept;
    TargetFolder(const TargetFolder&) = delete;

    const Path& path() const { return path_; }

    // Opens `folder` (a relative one from the working folder) one name at a time from the root of
    // the file system, following only links that no other user could have placed: a link in a
    // folder of this process's user or root that neither group nor others may write, or, in a
    // sticky folder such as /tmp, a link of this user or root. Any other link throws
    // std::system_error (ELOOP) naming it and the folder's owner. With `make`, missing folders are
    // made on the way (restored folder mode) and opened in the same step; a folder that already
    // exists keeps its mode. (TargetFolderGround.cpp)
    static TargetFolder openOwnGround(const Path& folder, bool make);
    // A folder download's own folder: its parent opened as openOwnGround opens it (the user's
    // choice), then the name made there with mkdirat and opened from the parent's descriptor,
    // never through a link (O_NOFOLLOW | O_DIRECTORY). The folder it made must be the one it
    // opened: of this process's user and empty, else ELOOP. A folder that was there already is
    // taken as it stands; a link, a FIFO or a file at the name is refused, named as what it is
    // and with its owner (ELOOP or ENOTDIR). (TargetFolderGround.cpp)
    static TargetFolder makeOwnFolder(const Path& folder);

    // The folder `local` (a path lexically below this folder's path, or the path itself) reached
    // from this folder one name at a time, never through a link. With `make`, missing folders
    // are created with the restored folder mode (utils/FileModes.h). A link or a file on the way
    // throws std::system_error with ELOOP or ENOTDIR; a path that is not below this folder, with
    // EXDEV.
    TargetFolder reach(const Path& local, bool make) const;
    // Creates the folder `name` here when it is missing (restored folder mode) and opens it,
    // never through a link; `made` tells whether it was missing.
    TargetFolder makeChild(const std::string& name, bool* made = nullptr) const;
    // Sets this folder's own modification time and permission bits, through its descriptor.
    void setOwnTime(TimePoint time) const;
    void setOwnMode(mode_t mode) const;
    // The bytes the engine's user may still write on this folder's file system.
    uint64_t available() const;
    // The longest name the folder's file system takes (kept from available() when it ran).
    size_t nameLimit() const;

    // A new part file for `target` in this folder, under a name no other download (of this
    // process or another) has: "." + name + "." + random tag + ".dcache2", the name shortened to a
    // digest of itself where the whole would pass the file system's limit. Made exclusive,
    // owner-only and never through a link (O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK): whatever
    // stands under a name already is left alone and another tag drawn.
    PartFile createPart(const std::string& target) const;
    // Moves the file `file` of another folder in under the part's name, the part then holding the
    // moved file's descriptor (opened before the move); false when it lies on another file system,
    // so the caller copies it into the part instead.
    bool adoptInto(const Path& file, PartFile& part) const;
    // What place() put in place: the file's size and its modification time as its file system
    // keeps it (which may be coarser than the time given).
    struct Placed {
        uint64_t size = 0;
        struct timespec modified {};
    };
    // Puts the written part in place as `name`: gives it its mode (see replacementMode) and
    // modification time through its own descriptor, renames it over `name` and returns its size
    // and time.
    // A name of the part that no longer holds the part (another file, a link or a FIFO put there)
    // is refused with ELOOP before the rename, or removed again when it was swapped in during it;
    // nothing is ever opened or changed by name. Every failure here comes from the ground under
    // the part (the part gone or replaced, its folder changed), which no later attempt cures.
    Placed place(PartFile& part, const std::string& name, TimePoint time) const;
    // The mode of a file written over `name`: the mode of the regular file there, less the
    // setuid, setgid and sticky bits, when the engine's user owns it, it has one link and this
    // folder (of the engine's user or root) is open to no other user's writes. Otherwise the
    // restored file mode (utils/FileModes.h), never wider than the regular file there (a file of
    // another user, a second link, a folder others may write: a 0600 file stays 0600), and in a
    // folder another user may write without group or other write.
    mode_t replacementMode(const std::string& name) const;
    // Removes `name` when it is there; never throws.
    void remove(const std::string& name) const noexcept;
    // Removes `name` and, when it is a folder, everything below it, each folder opened from the
    // one above and never through a link (a link is removed itself). Missing is no failure.
    void removeTree(const std::string& name) const;
    // Removes everything in this folder, as removeTree removes each entry; the folder stays.
    void removeContents() const;

    // The text of a failure thrown here, without the system's words for its code where the text
    // names what stands in a folder's place ("a link stands in place of the folder ...", not
    // "...: Not a directory").
    static std::string failureText(const std::system_error& e);

    // Test seam: runs in every download right after its target folder was opened and checked.
    static void setAfterCheck(std::function<void(const Path& folder)> hook);
    static void runAfterCheck(const Path& folder);
    // Test seam: runs in place() between the writing of a part and its placing.
    static void setBeforePlace(std::function<void(const Path& folder, const std::string& part)> hook);
    // Test seam: runs in place() after the part was found under its name, right before the rename.
    static void setBeforeRename(std::function<void(const Path& folder, const std::string& part)> hook);
    // Test seam: runs in makeOwnFolder after its parent was opened, right before the folder is made.
    static void setBeforeOwnFolder(std::function<void(const Path& folder)> hook);

private:
    struct Opened {};
    // Takes over a folder descriptor opened for `path`.
    TargetFolder(Opened, Path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Opens the folder `name` of this one, never through a link; with `make`, made first when
    // missing (`made` says so). -1 with errno on failure.
    int openChild(const std::string& name, bool make, bool* made = nullptr) const;
    // The same, throwing std::system_error naming the folder.
    TargetFolder child(const std::string& name, bool make, bool* made) const;
    static void runBeforeOwnFolder(const Path& folder);
    // What stands at `name` in the folder `folder`, for a message: "a link", "a FIFO", "a file"...
    static std::string kindAt(int folder, const std::string& name);
    // The names in this folder, "." and ".." left out.
    std::vector<std::string> names() const;

    Path path_;
    int fd_ = -1;
    // The file system's name limit once known; 0 before.
    mutable std::atomic<size_t> nameLimit_{0};
};

} // namespace qs
