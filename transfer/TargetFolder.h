#pragma once
// The folder a download writes into, held open by a descriptor from the moment it was checked:
// the temporary file is made in it (exclusive, never through a link), renamed over the target
// name within it, and an existing target's mode is read through it. A symbolic link swapped in
// for the folder or for either name after the folder was opened is never followed.
//
// Failures throw std::system_error with the errno of the call and a text naming the path.
// A value is owned by one thread at a time; it closes its descriptor when it goes.

#include "utils/Types.h"

#include <sys/types.h>

#include <functional>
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
    TargetFolder& operator=(TargetFolder&&) = delete;
    TargetFolder(const TargetFolder&) = delete;

    const Path& path() const { return path_; }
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
    // The permission bits of the regular file `name`, when there is one (a link is no file).
    std::optional<mode_t> fileMode(const std::string& name) const;
    // Sets the permission bits of `name` (a link is refused).
    void setMode(const std::string& name, mode_t mode) const;

    // Sets the modification time of `name` (a link itself, never its target).
    void setTime(const std::string& name, TimePoint time) const;

    // Test seam: runs in every download right after its target folder was opened and checked.
    static void setAfterCheck(std::function<void(const Path& folder)> hook);
    static void runAfterCheck(const Path& folder);

private:
    Path path_;
    int fd_ = -1;
};

} // namespace qs
