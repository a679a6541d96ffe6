// mkdir, ren and rm: changes to cloud objects. Only the cloud is changed; the engine's local
// object cache learns of it from the service later.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestFiles.h"

#include <stdexcept>

namespace qs::cli {

namespace {

CFSObject findChangedObject(const std::string& path) {
    FindObjectParams params;
    params.kind = PreferFile;
    CFSObject::Opt object = svc<CFSObjectSource>()->findInCloud(Path(path), params, false);
    if (!object) {
        throw std::runtime_error("Object not found");
    }
    return *object;
}

} // namespace

int mkdir(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        if (!isCloudPath(args.sourcePath)) {
            throw std::runtime_error("Local directory creation is not implemented");
        }
        normalizeCliPath(args.sourcePath);
        BackupSet::Ptr noJob;
        if (!svc<CFSObjectSource>()->createDirectoryAndParents(Path(args.sourcePath), true, noJob)) {
            // The source logged why; a file in the way or a refused folder must not pass as done.
            throw std::runtime_error("Directory creation failed");
        }
        return 0;
    } catch (const std::exception& error) {
        return reportLoggedFailure("mkdir", error);
    }
}

int ren(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        if (!isCloudPath(args.sourcePath)) {
            throw std::runtime_error("Local rename is not implemented yet");
        }
        normalizeCliPath(args.sourcePath);
        CFSObject object = findChangedObject(args.sourcePath);
        const Path newName(args.targetPath);
        const Path parent = object.getTrunkPath().parent_path();
        object.setTrunkPath(CFSObject::childTrunkPath(parent, newName.filename().string()));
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
        normalizeCliPath(args.sourcePath);
        CFSObject object = findChangedObject(args.sourcePath);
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
