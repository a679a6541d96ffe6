// share: makes a share link for one cloud object and prints where it opens on the web-account
// site; the password "-" (-p -) is the line standard input gives, out of other users' sight.
// Unlike the other commands it reports its errors on standard error.
// scan: one scan of every backup job in the foreground; a completed scan ends the process with 0.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestAccount.h"
#include "core/EndpointsManager.h"
#include "daemon/Dispatcher.h"
#include "localrest/Wiring.h"
#include "utils/AssertError.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace qs::cli {

namespace {

void printShareError(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// What a public link to one of the folders the account rests on would open to whoever holds it:
// the whole account, every device's backups, or all of one device's. rm and ren refuse to touch
// these folders; share refuses to open them. Empty for any other object.
std::string openedByLink(const CFSObject& object) {
    switch (object.getType()) {
    case CFSObject::TRUNK_ROOT: return "the whole account";
    case CFSObject::SCHED_ROOT: return "the backups of every device";
    case CFSObject::HOST: return "all the backups of that device";
    default: return object.getTrunkPath() == Path("/") ? "the whole account" : std::string();
    }
}

std::runtime_error specialFolderRefused(const Path& trunkPath, const std::string& opened) {
    return std::runtime_error(fmt::format("Can't share {}: it is a special folder of the account, and a link to it would "
                                          "open {} to whoever holds the link; share a folder or file inside it",
                                          shownCloudPath(trunkPath), opened));
}

} // namespace

int sharedLink(const std::string& path, std::string password) {
    try {
        if (path.empty()) {
            throw AssertError("Cloud path required");
        }
        if (password == "-") {
            password = inputLine();
            if (password.empty()) {
                throw std::runtime_error("No share password on standard input");
            }
        }
        std::string cloudPath = path;
        requireCloudPath(cloudPath);
        if (!simpleInit(true)) {
            // The start-up said why.
            return 1;
        }
        const Path trunkPath = cloudTrunkPath(cloudPath);
        if (trunkPath == Path("/")) {
            throw specialFolderRefused(trunkPath, "the whole account");
        }
        FindObjectParams params;
        params.kind = PreferFile;
        params.onlyActual = 0;
        const CFSObject::Opt object = svc<CFSObjectSource>()->findInCloud(trunkPath, params, false);
        if (!object) {
            throw objectNotFound(trunkPath);
        }
        if (object->getId() == 0) {
            throw std::runtime_error(fmt::format("Can't share {}: the service at {} gave no record of it (the answer is "
                                                 "not the service's)",
                                                 shownCloudPath(trunkPath), serviceAddress()));
        }
        if (const std::string opened = openedByLink(*object); !opened.empty()) {
            throw specialFolderRefused(trunkPath, opened);
        }
        // The password given with -p protects the link; a link is never made open in its place.
        std::string linkId;
        try {
            linkId = rest::postLinks({object->getId()}, password);
        } catch (const std::runtime_error& error) {
            // Only a reply without the link's place is this; other failures name themselves.
            if (std::string_view(error.what()) != "Unknown location") {
                throw;
            }
            QS_LOG_ERROR("cli share: POST /links: {}", error.what());
            throw std::runtime_error(fmt::format("Can't share {}: POST /links at {} gave no link (the answer is not "
                                                 "the service's)",
                                                 shownCloudPath(trunkPath), serviceAddress()));
        }
        printLine("{}/links?t={}", currentEndpointsInfo().webUrl, linkId);
        return 0;
    } catch (const std::exception& error) {
        QS_LOG_ERROR("cli share: {}", error.what());
        printShareError(error.what());
        return 1;
    }
}

int scanAllBackups() {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        Dispatcher dispatcher(localServerHooks());
        dispatcher.runScanOnly();
        return 0;
    } catch (const std::exception& e) {
        QS_LOG_ERROR("{}", e.what());
        printErrorLine("{}", e.what());
        return 1;
    }
}

} // namespace qs::cli
