#pragma once
// The folder a download writes into, held open by a descriptor from the moment it was checked:
// the temporary file is made in it (exclusive, never through a link), renamed over the target
// name within it, and an existing target's mode is read through it. A symbolic link swapped in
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

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qs {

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
    // The longest name the folder's file system takes.
    size_t nameLimit() const;

    // A temporary name for `target` in this folder, "." + name + "." + tag + ".dcache2", with the
    // name shortened to a digest of itself where the whole would pass the file system's limit.
    std::string temporaryName(const std::string& target, const std::string& tag) const;
    // Creates `name` anew (exclusive, owner-only, no link followed) and returns its open
    // descriptor. A leftover entry of that name (an earlier run's part, or a link planted there)
    // is removed, never followed, and the creation tried once more.
    int createExclusive(const std::string& name) const;
    // Moves a file of another folder in as `name` (same file system only); false when it lies
    // on another one, so the caller copies it instead.
    bool adopt(const Path& file, const std::string& name) const;
    // Renames `from` over `to`, both in this folder.
    void rename(const std::string& from, const std::string& to) const;
    // Removes `name` when it is there; never throws.
    void remove(const std::string& name) const noexcept;
    // Removes `name` and, when it is a folder, everything below it, each folder opened from the
    // one above and never through a link (a link is removed itself). Missing is no failure.
    void removeTree(const std::string& name) const;
    // The permission bits of the regular file `name`, when there is one (a link is no file).
    std::optional<mode_t> fileMode(const std::string& name) const;
    // The size of the regular file `name`, when there is one.
    std::optional<uint64_t> fileSize(const std::string& name) const;
    // Sets the permission bits of `name` (a link is refused).
    void setMode(const std::string& name, mode_t mode) const;

    // Sets the modification time of `name` (a link itself, never its target).
    void setTime(const std::string& name, TimePoint time) const;

    // Test seam: runs in every download right after its target folder was opened and checked.
    static void setAfterCheck(std::function<void(const Path& folder)> hook);
    static void runAfterCheck(const Path& folder);

private:
    struct Opened {};
    // Takes over a folder descriptor opened for `path`.
    TargetFolder(Opened, Path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Opens the folder `name` of this one, never through a link; with `make`, made first when
    // missing (`made` says so). -1 with errno on failure.
    int openChild(const std::string& name, bool make, bool* made = nullptr) const;
    // The same, throwing std::system_error naming the folder.
    TargetFolder child(const std::string& name, bool make, bool* made) const;

    Path path_;
    int fd_ = -1;
};

} // namespace qs
