// cloudfs: the transfer that one cloud link describes, run by the desktop program as a child
// process. Standard output carries one compact JSON object per line (progress, then the result)
// for the desktop program to read; the exit code is 0 (done), 1 (failed) or 2 (no sign-in).
//
// The link comes from outside: its back end must be one the engine knows, its access key is
// deciphered with the CloudLinkSecret setting, and a reentrant session token is only ever
// accepted, never shown or logged. The link "-" stands for the next line of standard input (after
// the settings line of -s), and the token "-" (-t -) for the line after it: the desktop program
// hands the link over there, because every local user reads a command line, access key included.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cli/TransferWait.h"
#include "cloud/AccountInfo.h"
#include "cloud/RestFiles.h"
#include "core/DefaultFolders.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "http/HttpError.h"
#include "transfer/Downloader.h"
#include "transfer/Uploader.h"
#include "utils/Base64.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/UrlEncode.h"
#include "utils/Util.h"
#include "utils/Vstring.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <stdexcept>

namespace qs {

// The service that issues cloud links enciphers the account's password hash with this pass phrase
// (and the link's expiry as salt); both sides must hold the same value.
Setting cloudLinkSecret{"CloudLinkSecret", "qslinkx417#",
                        "Pass phrase of the access keys in cloud links; must equal the link service's"};

namespace cli {

namespace {

// A link stays usable this long after its "expires" time.
constexpr time_t linkGraceSeconds = 12 * 60 * 60;

const std::array<const char*, 4> knownBackends = {"LIVE", "QA", "STG", "DEV"};

using LinkFields = std::map<std::string, std::string>;

std::string linkDecoded(const std::string& text) {
    const std::optional<std::string> decoded = urlDecode(text);
    return decoded ? *decoded : text;
}

// The query of the link: "key=value" pieces between "&"; a later key replaces an earlier one.
LinkFields readLinkQuery(const std::string& link) {
    LinkFields fields;
    const size_t mark = link.find('?');
    if (mark == std::string::npos) {
        return fields;
    }
    const std::string query = link.substr(mark + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            const std::string key = piece.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
            fields[linkDecoded(key)] = linkDecoded(value);
        }
        start = end + 1;
    }
    return fields;
}

std::string linkField(const LinkFields& fields, const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

void printLinkLine(const nlohmann::json& message) {
    printLine("{}", message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool isKnownBackend(const std::string& name) {
    for (const char* known : knownBackends) {
        if (boost::iequals(name, known)) {
            return true;
        }
    }
    return false;
}

std::string decipherAccessKey(const std::string& accessKey, const std::string& expires) {
    const crypto::EncProps props(false, crypto::cipherAES256, crypto::toVstring(cloudLinkSecret.value()),
                                 crypto::toVstring(expires));
    return crypto::toString(crypto::cryptBuffer(crypto::toVstring(util::base64Decode(accessKey)), props));
}

// True when a session could be taken over from the token of an earlier run.
bool restoreSession(const std::string& token) {
    if (token.empty()) {
        return false;
    }
    try {
        svc<AccountInfo>()->acceptReentrantToken(token);
    } catch (const std::exception&) {
        return false;
    }
    const auto& settings = svc<SettingsManager>();
    settings->setRunArg(SettingsManager::kBatchMode, "yes");
    settings->set(SettingsManager::kTmpDir, platform::privateTempFolder(getTempDirFromEnv()).string());
    initCliLogger();
    QS_LOG_INFO("Reentrant token accepted");
    return true;
}

void linkUpload(CfsId objectId, const std::string& shareToken, const Path& localPath) {
    auto uploader = Uploader::create(nullptr);
    CFSObject::Opt parent = rest::getFileMetadata(objectId, shareToken, CFSObject());
    if (!parent) {
        throw std::runtime_error("Parent object not found");
    }
    parent->setTrunkPath(rest::getObjectPath(objectId, shareToken));
    uploadEventSignal.connect(&printLinkLine);
    const Path absolute = boost::filesystem::absolute(localPath);
    if (const std::exception_ptr error = runTransfer(uploader, [&] { uploader->upload(absolute, *parent); })) {
        std::rethrow_exception(error);
    }
}

void linkDownload(CfsId objectId, const std::string& shareToken, const Path& localPath) {
    CFSObject object;
    object.setId(objectId);
    object.setLocalPath(boost::filesystem::absolute(localPath));
    object.setShareToken(shareToken);
    auto downloader = Downloader::create(nullptr);
    downloadStateSignal.connect(&printLinkLine);
    if (const std::exception_ptr error = runTransfer(downloader, [&] { downloader->download(object); })) {
        std::rethrow_exception(error);
    }
}

int cloudfsSteps(const std::string& link, const Path& localPath, const std::string& reentrantToken) {
    if (localPath.empty()) {
        throw std::runtime_error("Local path required");
    }
    const LinkFields fields = readLinkQuery(link);
    const std::string userName = linkField(fields, "username");
    const std::string accessKey = linkField(fields, "accesskey");
    const std::string expires = linkField(fields, "expires");
    const std::string direction = linkField(fields, "direction");
    const std::string shareToken = linkField(fields, "xsharetoken");
    const std::string backend = linkField(fields, "backend");

    const std::string operation = direction == "0" ? "Download" : direction == "1" ? "Upload" : "Transfer";
    cliErrorReporter = [operation](const std::string& reason) {
        printLinkLine({{"errorMessage", fmt::format("{} failed. {}", operation, reason)}, {"result", "error"}});
    };
    // Read once the reader of the output gets its error object for a malformed id, too.
    CfsId objectId = 0;
    try {
        objectId = static_cast<CfsId>(UUID(linkField(fields, "objid")).getLong());
    } catch (const std::exception&) {
        throw std::runtime_error("The cloud link names no object in a form it can be used with: it is no cloud link, "
                                 "or it was cut short");
    }
    // The link must not point the engine at a service of someone's choosing.
    if (!backend.empty() && !isKnownBackend(backend)) {
        throw std::runtime_error("Unknown service back end");
    }
    const auto& settings = svc<SettingsManager>();
    settings->setRunArg("ServiceBackend", backend);
    // The configuration file's settings hold here as for every command (where the file and the
    // command line both give a key, the file wins): the link gives only the account's credentials.
    settings->reload();

    const bool linkCredentials = !userName.empty() && !accessKey.empty() && !expires.empty();
    if (linkCredentials) {
        if (parseTime(expires, "%Y%m%d%H%M%S") + linkGraceSeconds < currentServerTime()) {
            throw std::runtime_error("Link expired");
        }
        // The cipher's own complaint ("final failed") says nothing to the person who clicked.
        std::string passwordHash;
        try {
            passwordHash = decipherAccessKey(accessKey, expires);
        } catch (const std::exception& e) {
            QS_LOG_WARNING("The link's access key can't be deciphered: {}", e.what());
            throw std::runtime_error("Access key unreadable");
        }
        // The account of the configuration file or of the command line is not the link's: none of
        // its credentials may stand beside the link's (a password there would win over the hash).
        // They are set aside for this run only; the file keeps them.
        for (const char* key : {SettingsManager::kUserName, SettingsManager::kPassword, SettingsManager::kHashedPassword,
                                SettingsManager::kHashedPersonalKey}) {
            settings->remove(key);
        }
        settings->setRunArg(SettingsManager::kUserName, userName);
        settings->setRunArg(SettingsManager::kHashedPassword, passwordHash);
    }
    if (!restoreSession(reentrantToken) && !simpleInit(false)) {
        return 2;
    }

    if (direction == "1") {
        linkUpload(objectId, shareToken, localPath);
    } else if (direction == "0") {
        linkDownload(objectId, shareToken, localPath);
    } else {
        throw std::runtime_error("The cloud link says neither download nor upload: it is no cloud link, or it was cut "
                                 "short");
    }
    printLinkLine({{"result", "success"}});
    return 0;
}

// The next line of standard input without its line end and trailing blanks; `missing` when it
// is empty.
std::string lineFromInput(const char* missing) {
    std::string line = inputLine();
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    if (line.empty()) {
        throw std::runtime_error(missing);
    }
    return line;
}

} // namespace

int handleCloudfs(const std::string& link, const Path& localPath, const std::string& reentrantToken) {
    try {
        // The link's line comes first, then the token's.
        const std::string given = link == "-" ? lineFromInput("No cloud link on standard input") : link;
        const std::string token =
            reentrantToken == "-" ? lineFromInput("No session token on standard input") : reentrantToken;
        return cloudfsSteps(given, localPath, token);
    } catch (const std::exception& error) {
        cliErrorReporter(error.what());
        return 1;
    }
}

} // namespace cli

} // namespace qs
