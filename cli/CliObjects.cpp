// mkdir, ren and rm: changes to cloud objects. Only the cloud is changed; the engine's local
// object cache learns of it from the service later.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "cloud/RestListing.h"
#include "core/LocalNames.h"
#include "core/SettingsManager.h"
#include "utils/StringUtil.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qs::cli {

namespace {

CFSObject findChangedObject(const Path& path) {
    FindObjectParams params;
    params.kind = PreferFile;
    CFSObject::Opt object = svc<CFSObjectSource>()->findInCloud(path, params, false);
    if (!object) {
        throw objectNotFound(path);
    }
    return *object;
}

// The folders the account's layout rests on: the account root, the devices folder, a computer's
// folder, the sync root and the trash. Archiving or renaming one makes the whole account
// unusable for every device, so no command changes them.
bool isSpecialFolder(const CFSObject& object) {
    switch (object.getType()) {
    case CFSObject::TRUNK_ROOT:
    case CFSObject::SYNC_ROOT:
    case CFSObject::TRASH_ROOT:
    case CFSObject::SCHED_ROOT:
    case CFSObject::HOST:
        return true;
    default:
        return object.getTrunkPath() == Path("/");
    }
}

// Finds the object a change is meant for and refuses a special folder; `verb` names the change.
CFSObject findChangeableObject(const Path& path, const char* verb) {
    const auto refuse = [&] {
        return std::runtime_error(fmt::format("Can't {} {}: it is a special folder of the account", verb, shownCloudPath(path)));
    };
    if (path == Path("/")) {
        throw refuse();
    }
    CFSObject object = findChangedObject(path);
    if (isSpecialFolder(object)) {
        throw refuse();
    }
    return object;
}

// A new name is one path component that names something: the last component of what was given.
std::string newObjectName(const std::string& given) {
    const std::string name = Path(given).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw std::runtime_error(fmt::format("Invalid new name '{}'", given));
    }
    return name;
}

// The new name of ren: a name, or a cloud path in the object's own folder (ren moves nothing).
std::string renameTarget(const CFSObject& object, std::string given) {
    const bool cloud = isCloudPath(given);
    if (cloud) {
        normalizeCliPath(given);
    }
    const std::string name = newObjectName(given);
    const Path folder = Path(given).parent_path();
    if (cloud ? folder != object.getTrunkPath().parent_path() : !folder.empty()) {
        throw std::runtime_error(fmt::format(
            "ren gives a new name in the same folder; '{}' names another folder (ren does not move)", given));
    }
    return name;
}

// Two names in one folder that the cloud can't hold apart (they differ only in letter case or in
// their Unicode form) would be two objects that no local folder of the other systems can hold side
// by side: a rename to such a name, or to a name another object already has, is refused.
void refuseNameTaken(const CFSObject& object, const Path& renamed) {
    FindObjectParams params;
    params.onlyActual = 1;
    const CFSObject::Opt folder = svc<CFSObjectSource>()->findInCloud(renamed.parent_path(), params, false);
    if (!folder) {
        return;
    }
    const std::string wanted = renamed.filename().string();
    const std::string key = names::cloudNameKey(wanted);
    ForEachFilesParams listing;
    listing.include = ForEachFilesParams::ACTIVE;
    for (const CFSObject& sibling : rest::getFiles<CFSObject>(*folder, listing)) {
        const std::string name = sibling.getTrunkPath().filename().string();
        if (sibling.getId() == object.getId() || !sibling.isActual() || names::cloudNameKey(name) != key) {
            continue;
        }
        throw std::runtime_error(
            name == wanted ? fmt::format("Can't rename {} to {}: the folder already holds {}", shownCloudPath(object.getTrunkPath()),
                                         shownName(wanted), shownName(name))
                           : fmt::format("Can't rename {} to {}: the folder holds {}, which the cloud can't tell apart from it",
                                         shownCloudPath(object.getTrunkPath()), shownName(wanted), shownName(name)));
    }
}

} // namespace

Path cloudTrunkPath(const std::string& normalizedPath) { return CFSObject::childTrunkPath(Path(), normalizedPath); }

namespace {

// U+0080-U+009F (0xc2 followed by 0x80-0x9f) starts at `at`: terminals act on some of them (U+009B
// opens a control sequence) as on an escape.
bool isC1Control(const std::string& name, size_t at) {
    return static_cast<unsigned char>(name[at]) == 0xc2 && at + 1 < name.size() &&
           static_cast<unsigned char>(name[at + 1]) >= 0x80 && static_cast<unsigned char>(name[at + 1]) <= 0x9f;
}

} // namespace

std::string shownCloudPath(const Path& trunkPath) { return "qsfs://" + shownName(trunkPath.string()); }

void refuseControlCharacters(const std::string& name, const Path& objectPath, const char* verb) {
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const size_t length = byte < 0x20 || byte == 0x7f ? 1 : isC1Control(name, i) ? 2 : 0;
        if (length != 0) {
            throw std::runtime_error(fmt::format(
                "Can't {} {}: a name can't hold a control character (here {}); such a name can't be typed or listed as it is",
                verb, shownCloudPath(objectPath), shownName(name.substr(i, length))));
        }
    }
}

std::runtime_error objectNotFound(const Path& trunkPath) {
    return std::runtime_error(fmt::format("Object not found: {}", shownCloudPath(trunkPath)));
}

std::string serviceAddress() { return util::urlAddress(ClientInfo::getRestUrl()); }

void refuseSpecialPlace(const Path& newObjectPath, bool isFile, const char* verb) {
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error(fmt::format("Can't {} {}: {}", verb, shownCloudPath(newObjectPath), why));
    };
    if (isFile && newObjectPath.parent_path() == Path("/")) {
        throw refuse("the account's root holds folders only");
    }
    // Walks down from the root while the folders exist; what does not exist yet would be made.
    Path walked("/");
    int folderType = CFSObject::TRUNK_ROOT;
    Path trash;
    for (const auto& part : newObjectPath.relative_path()) {
        const Path next = walked / part;
        FindObjectParams params;
        params.kind = PreferDir;
        const CFSObject::Opt found = svc<CFSObjectSource>()->findInCloud(next, params, false);
        if (folderType == CFSObject::TRASH_ROOT) {
            trash = walked;
        }
        if (!trash.empty()) {
            throw refuse(fmt::format("{} is the account's trash, which only rm -t fills", shownCloudPath(trash)));
        }
        if (folderType == CFSObject::SCHED_ROOT && !(found && found->isActual())) {
            throw refuse(fmt::format("{} holds only the folders of the account's computers", shownCloudPath(walked)));
        }
        if (!found || found->isFile()) {
            return;
        }
        walked = next;
        folderType = found->getType();
    }
}

void refuseFileInTheWay(const Path& cloudPath, bool archiveLast) {
    Path walked;
    for (const auto& part : cloudPath.relative_path()) {
        walked = walked.empty() ? Path("/") / part : walked / part;
        FindObjectParams params;
        params.kind = PreferFile;
        const CFSObject::Opt found = svc<CFSObjectSource>()->findInCloud(walked, params, false);
        if (!found || !found->isFile() || !found->isActual()) {
            continue;
        }
        if (archiveLast && walked == cloudPath) {
            CFSObject archived = *found;
            archived.setState(CFSObject::LOCAL_DELETED);
            rest::putFileMetadataState(archived);
            continue;
        }
        throw std::runtime_error(fmt::format("{} exists and is a file", shownCloudPath(walked)));
    }
}

int mkdir(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        requireCloudPath(args.sourcePath);
        const Path folder = cloudTrunkPath(args.sourcePath);
        refuseControlCharacters(args.sourcePath, folder, "make the folder");
        refuseSpecialPlace(folder, false, "make the folder");
        // A folder is never made beside a file of the same name; -f archives that file first, as
        // the usage promises.
        refuseFileInTheWay(folder, args.force);
        BackupSet::Ptr noJob;
        if (!svc<CFSObjectSource>()->createDirectoryAndParents(folder, true, noJob)) {
            // The source logged why; a file in the way or a refused folder must not pass as done.
            throw std::runtime_error(fmt::format("Can't make the folder {} at the service at {} (its log says why)",
                                                 shownCloudPath(folder), serviceAddress()));
        }
        return 0;
    } catch (const std::exception& error) {
        return reportLoggedFailure("mkdir", error);
    }
}

int ren(CliArgs& args) {
    if (args.targetPath.empty()) {
        // Without a new name the object would take its folder's name.
        printErrorLine("Usage: {} cli ren <source_path> <new_name>", svc<SettingsManager>()->getApplicationName());
        return 1;
    }
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        requireCloudPath(args.sourcePath);
        CFSObject object = findChangeableObject(cloudTrunkPath(args.sourcePath), "rename");
        const std::string newName = renameTarget(object, args.targetPath);
        const Path parent = object.getTrunkPath().parent_path();
        const Path renamed = CFSObject::childTrunkPath(parent, newName);
        refuseControlCharacters(newName, renamed, "rename to");
        refuseNameTaken(object, renamed);
        object.setTrunkPath(renamed);
        rest::putFileMetadataName(object);
        return 0;
    } catch (const std::exception& error) {
        return reportLoggedFailure("ren", error);
    }
}

int rm(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        requireCloudPath(args.sourcePath);
        CFSObject object = findChangeableObject(cloudTrunkPath(args.sourcePath), "remove");
        CFSObject::State state = CFSObject::LOCAL_DELETED;
        if (args.trash) {
            state = CFSObject::TRASH;
        } else if (args.purge) {
            state = CFSObject::LOCAL_DELETED_PURGED;
        }
        object.setState(state);
        rest::putFileMetadataState(object);
        return 0;
    } catch (const std::exception& error) {
        return reportLoggedFailure("rm", error);
    }
}

} // namespace qs::cli
