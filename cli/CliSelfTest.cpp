// selftest: proves that this installation can sign in, write a file, upload it, find it in the
// cloud and download it again into a folder of its own. What it made (the local file, its folder,
// the cloud object) is removed when
// the process ends, passed or failed; a run that hangs is ended after a minute.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cli/TransferWait.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "core/MultiThreadExecutor.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "selfcheck/PrivateFolder.h"
#include "transfer/Downloader.h"
#include "transfer/Uploader.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <fmt/format.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qs::cli {

namespace {

constexpr auto selfTestTimeout = std::chrono::minutes(1);
constexpr int selfTestNumbers = 500;

// What the test left behind, for the clean-up at process end.
struct TestInfo {
    Path localFile;
    // The test's own folder, which receives the download.
    Path ownFolder;
    CFSObject::Opt cloudObject;

    void cleanup() {
        util::removeFile(localFile);
        if (!ownFolder.empty()) {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(ownFolder, ignored);
        }
        if (!cloudObject) {
            return;
        }
        CFSObject object = *cloudObject;
        try {
            object.setState(CFSObject::LOCAL_DELETED_PURGED);
            rest::putFileMetadataState(object);
        } catch (const std::exception&) {
            try {
                object.setState(CFSObject::TRASH);
                rest::putFileMetadataState(object);
            } catch (const std::exception&) {
                QS_LOG_ERROR("Test delete in the cloud failed");
            }
        }
    }
};

struct SelfTestFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves the worker unhandled on purpose: a hung test must not end as a pass, and the worker
// pool ends the process through its fatal-error path.
void onTimeoutTimer() {
    WatchDogHelper watch(svc<WatchDog>().operator->(), "onTimeoutTimer");
    try {
        throw std::runtime_error("Test timeout");
    } catch (const std::exception& error) {
        QS_LOG_ERROR("Error in thread proc {}: [{}]", "onTimeoutTimer", error.what());
        throw;
    }
}

void writeRandomFile(const Path& path) {
    boost::filesystem::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) {
        throw SelfTestFailure("Test create random file failed");
    }
    std::srand(static_cast<unsigned>(currentSystemTime()));
    for (int i = 0; i < selfTestNumbers; ++i) {
        file << std::rand();
        if (!file) {
            throw SelfTestFailure("Test can't properly write random file");
        }
    }
    file.close();
    if (!file) {
        throw SelfTestFailure("Test can't properly write random file");
    }
}

void selfTestSteps(TestInfo& info) {
    // The account as every cloud command reads it: the configuration file's values included.
    if (!simpleInit(true)) {
        throw SelfTestFailure("Test init failed");
    }
    writeRandomFile(info.localFile);

    BackupSet::Ptr noJob;
    const CFSObject::Opt root = svc<CFSObjectSource>()->createDirectoryAndParents(Path("/"), true, noJob);
    if (!root) {
        throw std::runtime_error("Cloud root folder not found");
    }
    auto uploader = Uploader::create(nullptr);
    const Path absolute = util::absolutePath(info.localFile);
    if (runTransfer(uploader, [&] { uploader->uploadFile(absolute, *root); })) {
        throw SelfTestFailure("Test upload failed");
    }
    const CFSObject::Opt uploaded = uploader->cloudObject();
    if (uploaded) {
        FindObjectParams params;
        params.kind = PreferFile;
        info.cloudObject = svc<CFSObjectSource>()->findInCloud(uploaded->getTrunkPath(), params, false);
    }
    if (!info.cloudObject) {
        throw SelfTestFailure("Test find object failed");
    }

    // The download goes into a new folder of the test's own in the temporary folder: beside the
    // test file it would land under another name, outside anything the test removes, and a fixed
    // name could be another run's folder, which this one's clean-up would take away.
    const Path tmp = svc<SettingsManager>()->getTmpDir(true);
    const std::optional<Path> ownFolder = selfcheck::makeScratchFolder(tmp, "selftest");
    if (!ownFolder) {
        throw SelfTestFailure(fmt::format("Test can't make a folder in {}: {}", tmp.string(), std::strerror(errno)));
    }
    info.ownFolder = *ownFolder;
    CFSObject wanted;
    wanted.setTrunkPath(info.cloudObject->getTrunkPath());
    wanted.setLocalPath(info.ownFolder / absolute.filename());
    auto downloader = Downloader::create(nullptr);
    if (const std::exception_ptr error = runTransfer(downloader, [&] { downloader->download(wanted); })) {
        std::rethrow_exception(error);
    }
}

} // namespace

int selftest() {
    try {
        const Path appRoot(svc<SettingsManager>()->get(SettingsManager::kAppRoot));
        auto info = std::make_shared<TestInfo>();
        info->localFile = appRoot / ("autoupgrade" + clientVersionString() + ".tmp.txt");
        applicationShutdownSignal.connect(shutdownGroupEngine, [info](bool) { info->cleanup(); });
        svc<MultiThreadExecutor>()->schedule(
            MtTask(&onTimeoutTimer).delay(std::chrono::duration_cast<std::chrono::microseconds>(selfTestTimeout)));
        selfTestSteps(*info);
        return 0;
    } catch (const std::exception& error) {
        return reportFailure(error);
    }
}

} // namespace qs::cli
