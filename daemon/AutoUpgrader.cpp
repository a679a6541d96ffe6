/*
 * Decides whether another client release should be installed, fetches its bundle into a working
 * folder, verifies it and runs it. Both entry points hand a chain of steps to runUpgradeSteps(),
 * which gives them a fresh AutoUpgrader. Each step fills in fields that later steps read: the URL
 * must be known before prepareWorkingFolder() and the digest before the download. A step that
 * returns false or throws ends the chain, and the destructor then clears the folder. The
 * permission verdict and the installer's time limit are shared by the whole process, while the
 * count of remaining attempts is kept in the database across runs.
 */
#include "daemon/AutoUpgrader.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "core/DAOService.h"
#include "core/EndpointsManager.h"
#include "core/MiscDAO.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "daemon/InstallerRun.h"
#include "http/Client.h"
#include "utils/HashInterface.h"
#include "utils/LogEntry.h"
#include "utils/SQLiteHelper.h"
#include "utils/FileModes.h"
#include "utils/Util.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

namespace qs {

Setting Autoupgrade("Autoupgrade", "yes", "Enable auto-upgrade feature");
namespace {
std::string envTagDefault() {
    return defaultEnvTag(svc<SettingsManager>()->getApplicationName());
}
} // namespace

// The default is given as a function because it depends on the application name, which the
// settings manager supplies at run time.
Setting EnvTag("EnvTag", Setting::Default::Function(envTagDefault), "Autoupgrade environment tag");
// An empty value refuses every bundle, since isUnderDistribution() then has nothing to compare
// with.
Setting UpgradeDistributionUrl("UpgradeDistributionUrl", "https://downloads.quillstone.com/client/",
                               "Base URL under which every upgrade bundle must lie");

namespace {

// The record under this key holds "Version" and "AttemptsLeft"; installBundle() writes it after a
// failure and isPresentNewVersion() reads it.
constexpr const char* kAttemptKey = "AutoupgradeAttempt";
// Failed installations allowed per release. The first failure stores 9 and the tenth stores 0;
// from then on isPresentNewVersion() turns that release down until the service names another
// version.
constexpr int64_t kAttempts = 10;

std::atomic<int64_t> installerLimitMs{10 * 60 * 1000};

// The permission verdict of this process: 0 not yet probed, 1 allowed, 2 refused.
std::atomic<int> permissionVerdict{0};

// Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole text comes back. A URL
// that ends in a slash gives an empty name, which isPresentNewVersion() rejects.
std::string lastSegment(const std::string& url) {
    return url.substr(url.rfind('/') + 1);
}

// The limit in words for runInstaller(): 600000 becomes "10 minutes", while 90000 is no whole
// number of minutes and becomes "90000 ms".
std::string limitText() {
    const int64_t ms = installerLimitMs;
    if (ms % 60000 == 0) {
        return fmt::format("{} minutes", ms / 60000);
    }
    return fmt::format("{} ms", ms);
}

// The path of a URL under the distribution base: same scheme, host and port, and a path that
// starts with the base's path.
bool isUnderDistribution(const std::string& url) {
    std::string base = UpgradeDistributionUrl.value();
    if (base.empty()) {
        return false;
    }
    // The closing slash makes the prefix end at a folder boundary. With a base ending in "/client"
    // and no slash added, a URL under "/client-old/" would match as well.
    if (base.back() != '/') {
        base += '/';
    }
    // The search starts at the base's own closing slash, so a "../" directly after the base is
    // found too. Such segments would let a URL pass the prefix test and still lead out of the base
    // folder.
    return boost::starts_with(url, base) && url.find("/../", base.size() - 1) == std::string::npos &&
           url.find("/./", base.size() - 1) == std::string::npos;
}

// atoi() reads the leading digits and ignores the rest: "3rc1" counts as 3, and a part without
// leading digits as 0.
int readVersionPart(const std::string& text) {
    return std::atoi(text.c_str());
}

class AutoUpgrader {
public:
    AutoUpgrader() = default;
    AutoUpgrader(const AutoUpgrader&) = delete;
    AutoUpgrader& operator=(const AutoUpgrader&) = delete;
    // Removes the whole "upgrade" folder, with the bundle and the installer's AppRoot in it. An
    // empty bundlePath means that no folder was prepared, or that runUpgradeSteps() cleared the
    // path to keep the folder after a success.
    ~AutoUpgrader() {
        if (!bundlePath.empty()) {
            util::removeAll(bundlePath.parent_path());
        }
    }

    bool isUpgradeAllowed() const {
        // The folder is probed once per process and the verdict is kept, so a later change of its
        // permissions counts only after a restart.
        if (permissionVerdict == 0) {
            Path probe = svc<SettingsManager>()->getExecutablePath();
            probe.replace_extension("test_access_permissions");
            // The probe goes again at once: creating it in place answers whether the folder takes
            // files, without the flush to disk and the rename that a kept file's replacement needs
            // (a start-up would wait for them).
            bool written = false;
            {
                std::ofstream file(util::toLongPath(probe.string()).native(), std::ios::binary | std::ios::trunc);
                written = static_cast<bool>(file);
            }
            util::removeFile(probe);
            permissionVerdict = written ? 1 : 2;
        }
        if (permissionVerdict == 2) {
            QS_LOG_INFO("A lack of the necessary permissions");
            return false;
        }
        return true;
    }

    bool isPresentNewVersion() {
        try {
            const auto reply = rest::getClientUpgrades(EnvTag.value());
            if (reply.empty() || !reply.is_object() || !reply.contains("url")) {
                QS_LOG_INFO("No versions to upgrade found");
                return false;
            }
            version = reply.at("version").get<std::string>();
            url = reply.at("url").get<std::string>();
            digest = reply.value("sha256", std::string());
            if (url.find('/') == std::string::npos || lastSegment(url).empty()) {
                throw std::runtime_error("Bad URL in the response");
            }
            // The folder is emptied and created before the versions are compared; when there turns
            // out to be nothing to install, the destructor removes it again.
            if (!prepareWorkingFolder()) {
                QS_LOG_INFO("Unable to create auto-upgrader working directory");
                return false;
            }
        } catch (const std::exception& e) {
            QS_LOG_WARNING("Checking for the new version failed: {}", e.what());
            return false;
        }
        const auto record = db::getMiscDAO()->getValue(kAttemptKey);
        const std::string storedVersion =
            record.is_object() && record.contains("Version") && record["Version"].is_string() ? record["Version"].get<std::string>() : "";
        // A missing or malformed record counts as a full set of attempts, so damaged data cannot
        // block an upgrade.
        const int64_t storedAttempts = record.is_object() && record.contains("AttemptsLeft") && record["AttemptsLeft"].is_number_integer()
                                           ? record["AttemptsLeft"].get<int64_t>()
                                           : kAttempts;
        // The stored count applies only to the release it was written for. Another version keeps
        // the default of 10 in attemptsLeft, and its first failure overwrites the record.
        if (storedVersion == version) {
            if (storedAttempts <= 0) {
                QS_LOG_INFO("Upgrade attempts to {} blocked until new version will be published because attempts limit reached",
                            version);
                return false;
            }
            attemptsLeft = storedAttempts;
        }
        if (isNewerVersion(ClientInfo::getVersion(), version)) {
            return true;
        }
        QS_LOG_INFO("No new versions found (Current v.{} Latest v.{})", ClientInfo::getVersion(), version);
        return false;
    }

    // The working folder under TmpDir, reachable by the engine's user only: a folder another user
    // could write into could have the bundle swapped between the check and the run.
    bool prepareWorkingFolder() {
        const Path tmpDir = svc<SettingsManager>()->getTmpDir(false);
        const Path folder = tmpDir / "upgrade";
        util::prepareDir(tmpDir);
        // The parent is checked before anything in it is deleted or created; an empty reason means
        // that no objection was found.
        if (const std::string reason = util::folderChainReason(tmpDir); !reason.empty()) {
            QS_LOG_ERROR("No upgrade through the temporary folder {}: {}", tmpDir.string(), reason);
            return false;
        }
        // Leftovers of an earlier run go first, including the folder that a successful
        // installation left behind.
        util::removeAll(folder);
        util::prepareDir(folder);
        if (!isDirectoryNoThrow(folder)) {
            return false;
        }
        ::chmod(folder.c_str(), 0700);
        // Set only once the folder exists, so after an earlier return the destructor has nothing
        // to remove.
        bundlePath = folder / lastSegment(url);
        return true;
    }

    bool upgrade() { return downloadNewBundle() && installBundle(); }

    bool downloadNewBundle() {
        try {
            if (!isUnderDistribution(url)) {
                throw std::runtime_error("Bundle URL outside the distribution base URL");
            }
            const crypto::Vstring expected = crypto::Vstring().fromHexString(digest);
            // A SHA-256 digest has 32 bytes, that is 64 hexadecimal digits. This test comes before
            // the download, so a missing or cut digest costs no transfer.
            if (expected.size() != 32) {
                throw std::runtime_error("No SHA-256 digest for the bundle");
            }
            util::prepareDir(bundlePath.parent_path());
            // An old file of the same name must not be mistaken for the new download.
            util::removeFile(bundlePath);
            http::Client::downloadToFile(bundlePath.string(), url, {});
            ::chmod(bundlePath.c_str(), 0700);
            // What is checked is what runs: only a file that no other user can change, in folders
            // no other user can change, keeps its checked content until the installer starts.
            if (const std::string reason = util::unsafePathReason(bundlePath); !reason.empty()) {
                util::removeFile(bundlePath);
                throw std::runtime_error("Bundle refused: " + reason);
            }
            if (crypto::HashInterface::hashFile("SHA256", bundlePath, 0, 0) != expected) {
                util::removeFile(bundlePath);
                throw std::runtime_error("Checksum verification failed");
            }
            return true;
        } catch (const std::exception& e) {
            QS_LOG_INFO("Download failed due: {}", e.what());
            return false;
        }
    }

    bool installBundle() {
        // The log path is worked out before the try block because the failure message in the
        // handler names it.
        const auto& settings = svc<SettingsManager>();
        const Path logPath = settings->getLogDir(false) / (settings->getApplicationName() + ".upgrade.log");
        try {
            const std::map<std::string, std::string> environment = {
                {"QS_SERVICE_BACKEND", settings::serviceBackend.value()},
                {"QS_USER_NAME", ClientInfo::getUserName()},
                {"QS_HASHED_PASSWORD", ClientInfo::getPasswordHash()},
                {"QS_APP_ROOT", settings->get("AppRoot")},
                {"QS_ENV_TAG", EnvTag.value()},
                {"QS_PRE_UPGRADE_SCRIPT", (platform::getVarDir(*settings, false) / "pre_upgrade.sh").string()},
            };
            const Path workingFolder = bundlePath.parent_path() / "AppRoot";
            util::prepareDir(workingFolder);
            util::prepareDir(logPath.parent_path());
            QS_LOG_INFO("Run upgrade installer {} in the working directory {}", bundlePath.string(), workingFolder.string());
            const int code = runInstaller(bundlePath, workingFolder, logPath, environment,
                                          std::chrono::milliseconds(installerLimitMs.load()), limitText());
            // A non-zero result becomes an exception, so it shares the handler below with every
            // other failure: the log file stays for inspection and an attempt is used up.
            if (code != 0) {
                throw std::runtime_error(fmt::format("Result code {}", code));
            }
            util::removeFile(logPath);
            return true;
        } catch (const std::exception& e) {
            QS_LOG_INFO("Upgrade failed. {}. See {} for details", e.what(), logPath.string());
            // Only a run that learned its version from the service is counted. upgradeClient()
            // leaves the version empty, so its failures use up no attempts. Failed downloads are
            // not counted either, as they never get here.
            if (!version.empty()) {
                db::getMiscDAO()->setValue(kAttemptKey, {{"Version", version}, {"AttemptsLeft", attemptsLeft - 1}});
            }
            return false;
        }
    }

    std::string version;
    std::string url;
    std::string digest;
    Path bundlePath;
    int64_t attemptsLeft = kAttempts;
};

// Must not return, as the attribute promises the compiler; runUpgradeSteps() therefore calls it
// last, after the AutoUpgrader is gone.
[[noreturn]] void restartAfterUpgrade() {
    QS_LOG_INFO("The application has been upgraded. Restarting ...");
    platform::exitApplication(0);
}

} // namespace

// The parts are compared as numbers, not as text: from "2.9.7" to "2.10.0" the first parts are
// equal and 9 < 10 gives true. Anything after the third part is ignored, so "1.2.3-4" and
// "1.2.3-5" count as the same release.
bool isNewerVersion(const std::string& current, const std::string& latest) {
    std::vector<std::string> mine;
    std::vector<std::string> theirs;
    boost::split(mine, current, boost::is_any_of(".-"), boost::token_compress_on);
    boost::split(theirs, latest, boost::is_any_of(".-"), boost::token_compress_on);
    if (mine.size() < 3 || theirs.size() < 3) {
        return false;
    }
    for (size_t i = 0; i < 3; ++i) {
        const int a = readVersionPart(mine[i]);
        const int b = readVersionPart(theirs[i]);
        if (a != b) {
            return a < b;
        }
    }
    return false;
}

// One run: the record lives for the steps and is destroyed (clearing its working folder) before
// any failure is logged; after a successful installation the engine ends and the folder stays
// until the next run that gets a bundle.
static void runUpgradeSteps(const std::function<bool(AutoUpgrader&)>& steps) {
    QS_LOG_INFO("Checking for a new version ...");
    try {
        bool upgraded = false;
        {
            AutoUpgrader upgrader;
            upgraded = steps(upgrader);
            if (upgraded) {
                // Stops the destructor from deleting the folder after a success.
                upgrader.bundlePath.clear();
            }
        }
        if (upgraded) {
            restartAfterUpgrade();
        }
    } catch (const std::exception& e) {
        QS_LOG_WARNING("{}", e.what());
    }
}

void upgradeClientIfNeeded(bool force) {
    if (!force && !Autoupgrade.toBoolCached()) {
        return;
    }
    // The cheap local probe comes first, so an engine that cannot write to its program folder
    // never asks the service.
    runUpgradeSteps([](AutoUpgrader& upgrader) {
        return upgrader.isUpgradeAllowed() && upgrader.isPresentNewVersion() && upgrader.upgrade();
    });
}

void upgradeClient(const std::string& url, const std::string& sha256) {
    if (!Autoupgrade.toBoolCached()) {
        return;
    }
    // The steps run before this call returns, so capturing the arguments by reference is sound. No
    // version is compared here: the bundle at the given URL is installed whichever release it
    // holds.
    runUpgradeSteps([&](AutoUpgrader& upgrader) {
        upgrader.url = url;
        upgrader.digest = sha256;
        if (url.find('/') == std::string::npos) {
            throw std::runtime_error("Bad URL");
        }
        // downloadNewBundle() tests this again, but here the refusal comes before the working
        // folder is touched.
        if (!isUnderDistribution(url)) {
            throw std::runtime_error("Unacceptable URL");
        }
        if (!upgrader.prepareWorkingFolder()) {
            throw std::runtime_error("Unable to create auto-upgrader working directory");
        }
        return upgrader.isUpgradeAllowed() && upgrader.upgrade();
    });
}

namespace upgrade {

void setInstallerTimeLimit(std::chrono::milliseconds limit) {
    // Read when installBundle() starts the installer, so a run already under way keeps its old
    // limit.
    installerLimitMs = limit.count();
}

} // namespace upgrade

} // namespace qs
