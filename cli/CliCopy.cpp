// cp: copies between the cloud and the local disk (both ways) and from one cloud place to another.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cli/TransferWait.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestListing.h"
#include "core/Signals.h"
#include "core/SettingsManager.h"
#include "daemon/BackupService.h"
#include "daemon/Throttle.h"
#include "transfer/Downloader.h"
#include "transfer/Uploader.h"
#include "utils/BatchOutput.h"
#include "utils/Clock.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs::cli {

namespace {

// Ends the version walk once the wanted version was taken; only that walk catches it.
struct CopyVersionFound {};

bool isCopyFolder(Path_cref path) {
    boost::system::error_code ec;
    return boost::filesystem::is_directory(path, ec);
}

// The transfer code speaks on its own channel; verbose copies show it with the status lines.
void enableCopyPrint() {
    enableBatchPrint();
    static std::once_flag forwarded;
    std::call_once(forwarded, [] {
        jsonOutputSignal.connect([](const nlohmann::json& value) { batchOutputSignal(value); });
    });
}

CFSObject copyVersion(const CFSObject& object, int64_t number) {
    CFSObject::Opt chosen;
    int64_t counter = 0;
    try {
        rest::forEachVersions(object, [&](const CFSObject& version) {
            if (++counter == number) {
                chosen = version;
                throw CopyVersionFound{};
            }
        });
    } catch (const CopyVersionFound&) {
    }
    if (!chosen) {
        throw std::runtime_error(fmt::format("{} has no version {}: it has {}", shownCloudPath(object.getTrunkPath()), number,
                                             counter == 0   ? std::string("none")
                                             : counter == 1 ? std::string("1")
                                                            : fmt::format("{} (-v1 to -v{})", counter, counter)));
    }
    return *chosen;
}

// As cp does: a folder is copied with what it holds only when -r asks for it.
std::string folderWithoutRecursion(const std::string& shownPath) {
    return fmt::format("{} is a folder: give -r to copy it with what it holds", shownPath);
}

void refuseFolderWithoutRecursion(const CFSObject& source, const CliArgs& args) {
    if (!source.isFile() && !args.recursive) {
        throw std::runtime_error(folderWithoutRecursion(shownCloudPath(source.getTrunkPath())));
    }
}

// A folder on a file system that holds no files (/proc, /sys) can take no download: said as such,
// not as a lack of space.
void refuseTargetThatHoldsNoFiles(const Path& holder) {
    struct statvfs system {};
    if (::statvfs(holder.c_str(), &system) == 0 && system.f_blocks == 0) {
        throw std::runtime_error(
            fmt::format("Can't download into {}: its file system holds no files (a view of the system)", shownName(holder.string())));
    }
}

// The actual object the service takes the path for: it tells names apart as cloudNameKey does
// (letter case, Unicode form), so "qsfs:///dir/DIR2" is the folder "dir2" when that is there.
// Uploads find their folders and files by the same rule (CFSObjectSource::findAsTheServiceNames).
CFSObject::Opt objectTheServiceFinds(const Path& path) {
    return svc<CFSObjectSource>()->findAsTheServiceNames(path, FindObjectParams{std::nullopt, 1, PreferDir});
}

// A file copied within the cloud into a folder keeps its name: a name taken there already (in
// any spelling the service takes for it) is refused, as a copy spelled with the file's name is.
void refuseNameTakenInFolder(const Path& source, const Path& target) {
    const CFSObject::Opt folder = objectTheServiceFinds(target);
    if (!folder || folder->isFile()) {
        return;
    }
    if (const CFSObject::Opt taken = objectTheServiceFinds(folder->getTrunkPath() / source.filename())) {
        throw std::runtime_error(
            fmt::format("An object with same name already exists: {}", shownCloudPath(taken->getTrunkPath())));
    }
}

// The place a cloud copy makes its object: the folder the target names, under the source's name,
// or the target path itself.
Path cloudCopyPlace(const Path& source, const Path& target) {
    const CFSObject::Opt folder = objectTheServiceFinds(target);
    return folder && !folder->isFile() ? folder->getTrunkPath() / source.filename() : target;
}

int copyDownload(const CliArgs& args) {
    // The target need not exist yet, so it is made absolute without resolving it.
    const Path target = boost::filesystem::absolute(Path(args.targetPath));
    const bool intoFolder = isCopyFolder(target);
    const Path holder = intoFolder ? target : target.parent_path();
    if (!isCopyFolder(holder)) {
        boost::system::error_code ec;
        throw std::runtime_error(boost::filesystem::exists(holder, ec)
                                     ? fmt::format("Can't download into {}: it is a file, not a folder", shownName(holder.string()))
                                     : fmt::format("Target directory {} is not found", shownName(holder.string())));
    }
    refuseTargetThatHoldsNoFiles(holder);
    const Path cloudPath = cloudTrunkPath(args.sourcePath);
    FindObjectParams params;
    params.kind = PreferFile;
    params.onlyActual = 0;
    if (!args.pointInTime.empty()) {
        params.time = fromIsoString(args.pointInTime);
    }
    CFSObject::Opt object = svc<CFSObjectSource>()->findInCloud(cloudPath, params, false);
    if (!object) {
        throw objectNotFound(cloudPath);
    }
    refuseFolderWithoutRecursion(*object, args);
    if (args.version > 0) {
        object = copyVersion(*object, args.version);
    }
    object->setLocalPath(intoFolder ? target / CFSObject::localNameOf(object->getTrunkPath().filename().string()) : target);

    const Path requested = object->getLocalPath();
    auto downloader = Downloader::create(nullptr);
    const std::exception_ptr error = runTransfer(downloader, [&] {
        downloader->download(*object);
        publishObjectStatus(*object);
    });
    if (error) {
        std::rethrow_exception(error);
    }
    // An existing file is kept: the download then went to a numbered name, which the user must
    // learn to find it.
    const Path written = downloader->getObject().getLocalPath();
    if (!written.empty() && written != requested) {
        printLine("Saved as {} ({} exists)", shownName(written.string()), shownName(requested.string()));
    }
    return 0;
}

// A single file is uploaded under its own name into the folder: a folder of that name there (in
// any spelling the service takes for it) would get a file beside it. A file of that name, in any
// such spelling, gets the upload as its new version.
void refuseFolderInTheFilesPlace(const Path& localPath, const Path& cloudFolder) {
    if (!boost::filesystem::is_regular_file(localPath)) {
        return;
    }
    const Path target = cloudFolder / CFSObject::cloudNameOf(localPath.filename().string());
    if (const CFSObject::Opt found =
            svc<CFSObjectSource>()->findAsTheServiceNames(target, FindObjectParams{std::nullopt, 1, DirOnly});
        found && !found->isFile()) {
        throw std::runtime_error(fmt::format("{} exists and is a folder", shownCloudPath(found->getTrunkPath())));
    }
}

// The cloud folder path with each folder that exists spelt as the cloud spells it (the service
// takes "CAFÉ" for "Café"), so that the upload goes into it and makes no twin beside it; the
// folders still to be made keep the spelling given. ASCII names need no look: the lookups take
// their letter case as the service does.
Path spelledAsTheCloudSpellsIt(const Path& cloudFolder) {
    const std::string& text = cloudFolder.native();
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return cloudFolder;
    }
    Path spelled("/");
    const Path relative = cloudFolder.relative_path();
    auto part = relative.begin();
    for (; part != relative.end(); ++part) {
        const CFSObject::Opt folder = objectTheServiceFinds(spelled / *part);
        if (!folder || folder->isFile()) {
            break;
        }
        spelled = folder->getTrunkPath();
    }
    for (; part != relative.end(); ++part) {
        spelled /= *part;
    }
    return spelled;
}

// What a folder upload left out: its lines, and how many files and folders they name.
struct LeftOut {
    std::vector<std::string> lines;
    size_t files = 0;
    size_t folders = 0;

    // "2 of 5 files", "1 folder", "1 of 3 files and 2 folders": `met` is every entry the upload
    // met (Uploader::entriesMet, a left-out folder once).
    std::string counted(uint64_t met) const {
        const auto count = [](size_t n, const char* word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); };
        const uint64_t filesMet = std::max<uint64_t>(met > folders ? met - folders : 0, files);
        const std::string ofFiles = fmt::format("{} of {}", files, count(filesMet, "file"));
        if (folders == 0) {
            return ofFiles;
        }
        return files == 0 ? count(folders, "folder") : ofFiles + " and " + count(folders, "folder");
    }
};

} // namespace

int upload(const Path& localPath, const Path& cloudPath) {
    try {
        boost::system::error_code statusError;
        const boost::filesystem::file_status status = boost::filesystem::status(localPath, statusError);
        if (!boost::filesystem::exists(status)) {
            throw std::runtime_error(fmt::format("{} does not exist", shownName(localPath.string())));
        }
        if (!boost::filesystem::is_regular_file(status) && !boost::filesystem::is_directory(status)) {
            throw std::runtime_error(fmt::format("{} is neither a file nor a folder: only files and folders are uploaded",
                                                 shownName(localPath.string())));
        }
        if (!simpleInit(true)) {
            return 1;
        }
        const Path cloudFolder = spelledAsTheCloudSpellsIt(cloudTrunkPath(cloudPath.string()));
        refuseFileInTheWay(cloudFolder, false);
        refuseFolderInTheFilesPlace(localPath, cloudFolder);
        refuseSpecialPlace(cloudFolder / CFSObject::cloudNameOf(localPath.filename().string()),
                           boost::filesystem::is_regular_file(status), "upload to");
        BackupSet::Ptr noJob;
        const CFSObject::Opt folder = svc<CFSObjectSource>()->createDirectoryAndParents(cloudFolder, true, noJob);
        if (!folder) {
            throw std::runtime_error(fmt::format("Cloud folder {} can't be created", shownCloudPath(cloudPath)));
        }
        // An upload without a job reports its bytes only through its progress signal; the
        // throttle paces uploads by them.
        Throttle& throttle = svc<BackupService>()->throttle();
        auto counted = std::make_shared<std::atomic<unsigned long long>>(0);
        auto total = std::make_shared<std::atomic<unsigned long long>>(0);
        auto uploader = Uploader::create(nullptr);
        auto skipped = std::make_shared<LeftOut>();
        auto skippedLock = std::make_shared<std::mutex>();
        uploader->skipped.connect([skipped, skippedLock](const Path& entry, const std::string& reason) {
            // A folder left out is one folder, whatever it holds; a link counts as what it is.
            boost::system::error_code ec;
            const bool folder = boost::filesystem::is_directory(boost::filesystem::symlink_status(entry, ec));
            const std::lock_guard lock(*skippedLock);
            skipped->lines.push_back(fmt::format("Skipped {}: {}", shownName(entry.string()), reason));
            ++(folder ? skipped->folders : skipped->files);
        });
        uploader->progress.connect([&throttle, counted, total](unsigned long long all, unsigned long long done) {
            total->store(all);
            const unsigned long long before = counted->exchange(done);
            if (done > before) {
                throttle.addSentBytes(done - before);
            }
        });
        const Path absolute = util::absolutePath(localPath);
        const auto started = clock().steadyNow();
        const std::exception_ptr error = runTransfer(uploader, [&] { uploader->upload(absolute, *folder); });
        const std::chrono::duration<double> took = clock().steadyNow() - started;
        if (error) {
            std::rethrow_exception(error);
        }
        // The speed of this transfer alone: its bytes over its own time. (The throttle's average
        // is a backup's pacing figure over whole measuring periods; a short copy never fills one.)
        boost::system::error_code sizeError;
        const unsigned long long bytes =
            total->load() > 0 ? total->load() : boost::filesystem::is_regular_file(absolute, sizeError)
                                                      ? boost::filesystem::file_size(absolute, sizeError)
                                                      : 0;
        const double seconds = std::max(took.count(), 1e-3);
        printLine("Average upload speed {}", humanReadableSpeed(static_cast<double>(bytes) * 8 / seconds));
        const std::lock_guard lock(*skippedLock);
        for (const std::string& line : skipped->lines) {
            printErrorLine("{}", line);
        }
        if (!skipped->lines.empty()) {
            printErrorLine("{} not uploaded", skipped->counted(uploader->entriesMet()));
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        return reportFailure(error);
    }
}

int cp(CliArgs& args) {
    try {
        // -p shows the transfer's progress lines, as verbose mode does.
        if (args.showProgress || svc<SettingsManager>()->getBool(SettingsManager::kVerboseMode, false)) {
            enableCopyPrint();
        }
        if (!isCloudPath(args.sourcePath)) {
            if (!isCloudPath(args.targetPath)) {
                printErrorLine("Local to local copy is not implemented yet");
                return 1;
            }
            std::string local = args.sourcePath;
            if (isFileUrl(local)) {
                normalizeCliPath(local);
            }
            if (isCopyFolder(Path(local)) && !args.recursive) {
                printErrorLine("{}", folderWithoutRecursion(shownName(local)));
                return 1;
            }
            if (!simpleInit(true)) {
                return 1;
            }
            normalizeCliPath(args.targetPath);
            return upload(Path(local), Path(args.targetPath));
        }
        if (!simpleInit(true)) {
            return 1;
        }
        normalizeCliPath(args.sourcePath);
        if (isCloudPath(args.targetPath)) {
            normalizeCliPath(args.targetPath);
            // A version or a point in time was refused with the command line; a folder is refused
            // by the copy itself (only files are copied within the cloud).
            const Path source = cloudTrunkPath(args.sourcePath);
            Path target = cloudTrunkPath(args.targetPath);
            // The object the target names in another spelling is the one the copy meets.
            if (const CFSObject::Opt named = objectTheServiceFinds(target)) {
                target = named->getTrunkPath();
                // A copy never replaces a file.
                if (named->isFile()) {
                    throw std::runtime_error(
                        fmt::format("An object with same name already exists: {}", shownCloudPath(named->getTrunkPath())));
                }
            }
            refuseSpecialPlace(cloudCopyPlace(source, target), true, "copy to");
            refuseNameTakenInFolder(source, target);
            svc<CFSObjectSource>()->copyInCloud(source, target);
            return 0;
        }
        if (isFileUrl(args.targetPath)) {
            args.targetPath.erase(0, 7);
        }
        return copyDownload(args);
    } catch (const std::exception& error) {
        return reportLoggedFailure("cp", error);
    }
}

} // namespace qs::cli
