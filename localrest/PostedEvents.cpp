/*
 * Parses the JSON body of a posted event, picks a path by its "type" and puts the outcome into the
 * UI events queue. onHandle checks login, content and required fields first; kinds with local
 * paths are then accepted and handed to resolveLocalPath or resolveLocalPaths, while the others
 * are pushed at once. The resolving methods fill in event_ in place and finish with pushResult.
 * From that point failures no longer leave as exceptions: they are caught and sent through
 * errorEventSignal with the type as posted.
 */
#include "localrest/PostedEvents.h"

#include "cloud/ClientInfo.h"
#include "cloud/RestAccount.h"
#include "cloud/RestAuth.h"
#include "core/CFSDAO.h"
#include "core/Signals.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEvents.h"
#include "utils/Base64.h"
#include "utils/InjectPtr.h"
#include "utils/UUID.h"
#include "utils/Util.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::http {

namespace {

constexpr const char* kObjectNotFoundKey = "ERROR_OBJECT_NOT_FOUND";

// An empty result means that the path has no known cloud object; both callers turn it into an
// exception, which becomes an error event.
CFSObject::Opt cachedObjectAt(const std::string& localPath) {
    return svc<db::CFSDAO>()->getByLocalPath(Path(localPath), PreferDir, true);
}

} // namespace

// Replaces a token that the event already holds. The event must be a JSON object or null, since a
// string key on any other JSON value throws.
void addAutologinToken(nlohmann::json& event) {
    const auto signature = rest::sessionAuthorization(ClientInfo::getUserName(), ClientInfo::getPasswordHash(),
                                                      UUID(ClientInfo::getApiKey()).str());
    event["autologinToken"] = qs::util::base64Encode(signature.authorization + "|" + signature.timestamp);
}

namespace {

class PostEvent : public BaseHandler, public std::enable_shared_from_this<PostEvent> {
    void onHandle() override {
        requireLogin();
        requireJsonContent();
        event_ = nlohmann::json::parse(currentRequest().body);
        type_ = event_.at("type").get<std::string>();
        if (type_ == "show" || type_ == "showVersions" || type_ == "syncShare") {
            // The bare at() calls are checks: a missing field throws here, before acceptDeferred,
            // so the request itself fails and no error event is sent.
            event_.at("localPath");
            if (type_ == "show") {
                event_.at("showArchived");
            }
            acceptDeferred();
            resolveLocalPath();
        } else if (type_ == "backup" || type_ == "restore" || type_ == "share" || type_ == "sharePassword" ||
                   type_ == "backupJob") {
            event_.at("localPaths");
            acceptDeferred();
            resolveLocalPaths();
        } else {
            if (type_ == "success") {
                event_.at("sourceType");
            } else if (type_ == "error") {
                event_.at("sourceType");
                event_.at("errorMessage");
            } else if (type_ == "forward") {
                // {"type":"forward","subType":"x","args":[1]} goes out as {"type":"x","args":[1]}.
                // The new type isn't dispatched again, so a forwarded "show" is queued without
                // being resolved.
                event_["type"] = event_.at("subType");
                event_.erase("subType");
            }
            eventId = ++eventCounter;
            pushResult(event_);
        }
        currentReply().headers.emplace_back(names::connection, "close");
    }

    // A "localPath" that isn't a string and a path without a cloud object end the same way, in the
    // catch below, because 202 has already been chosen.
    void resolveLocalPath() {
        try {
            const std::string localPath = event_.at("localPath").get<std::string>();
            const CFSObject::Opt object = cachedObjectAt(localPath);
            if (!object) {
                throw std::runtime_error(fmt::format("Object {} not found in the cloud", localPath));
            }
            event_["cloudPath"] = object->getTrunkPath().string();
            event_["objectId"] = object->getId();
            if (!object->getShareToken().empty()) {
                event_["xShareToken"] = object->getShareToken();
            }
            addAutologinToken(event_);
            pushResult(event_);
        } catch (const std::exception& e) {
            errorEventSignal(type_, e.what(), kObjectNotFoundKey);
        }
    }

    // What is added depends on the type: "backup" gets the existence check alone, "backupJob" also
    // the token, "restore" and "sharePassword" object ids and the token, "share" object ids and
    // then a link.
    void resolveLocalPaths() {
        try {
            // All paths are checked before the first lookup or link, so one missing path stops the
            // whole event with nothing created. An empty list passes.
            for (const auto& entry : event_.at("localPaths")) {
                if (!qs::util::existsPath(Path(entry.get<std::string>()))) {
                    throw std::runtime_error("localPaths entries should exists");
                }
            }
            if (type_ == "restore" || type_ == "share" || type_ == "sharePassword") {
                collectObjectIds();
            }
            if (type_ == "share") {
                createShareLink();
                // createShareLink has already pushed its own result; going on would push a second
                // one.
                return;
            }
            if (type_ != "backup") {
                addAutologinToken(event_);
            }
            pushResult(event_);
        } catch (const std::exception& e) {
            errorEventSignal(type_, e.what(), kObjectNotFoundKey);
        }
    }

    // Ids are appended in the order of the paths: posted "objectIds" [7] and two paths with ids 3
    // and 4 give [7,3,4]. Duplicates are kept.
    void collectObjectIds() {
        if (!event_.contains("objectIds")) {
            event_["objectIds"] = nlohmann::json::array();
        }
        for (const auto& entry : event_.at("localPaths")) {
            const CFSObject::Opt object = cachedObjectAt(entry.get<std::string>());
            if (!object) {
                throw std::runtime_error(fmt::format("Object {} not found in the cloud", entry.dump()));
            }
            event_["objectIds"].push_back(object->getId());
        }
    }

    // Catches its own failures, so that they carry the share error key and don't reach the
    // caller's catch, which would report a missing object. The success event replaces the posted
    // one; its paths and ids aren't queued.
    void createShareLink() {
        try {
            const auto linkId = rest::postLinks(event_.at("objectIds").get<std::vector<CfsId>>(), "");
            pushResult({{"type", "success"}, {"sourceType", "share"}, {"linkId", linkId}});
        } catch (const std::exception& e) {
            errorEventSignal("share", e.what(), "ERROR_CREATE_SHARE");
        }
    }

    nlohmann::json event_;
    // Stays as posted even when "forward" rewrites the type inside event_.
    std::string type_;
};

} // namespace

// The samples in the help text must keep to the fields that onHandle demands. Each piece closes a
// <pre> and leaves a new one open, so the text around it has to supply the first opening and the
// last closing tag.
void registerPostedEventRoutes(RestRequestHandler& router) {
    router.addRoute(
        "POST:event",
        {makeFactory<PostEvent>(), "Push new event to UI events queue",
         "</pre>Show directory listing:<pre>{\n\t\"type\": \"show\",\n\t\"localPath\": \"C:\\\\path\",\n\t\"showArchived\": false\n}\n"
         "</pre>Show file version:<pre>{\n\t\"type\": \"showVersions\",\n\t\"localPath\": \"C:\\\\path\\\\file.txt\"\n}\n"
         "</pre>Create URL to share object:<pre>{\n\t\"type\": \"share\",\n\t\"localPaths\": [\"C:\\\\path1\", \"C:\\\\path2\"]\n}\n"
         "</pre>Create URL to share object password protected:<pre>{\n\t\"type\": \"sharePassword\",\n\t\"localPaths\": "
         "[\"C:\\\\path1\", \"C:\\\\path2\"]\n}\n"
         "</pre>Backup object immediately without backup job<pre>{\n\t\"type\": \"backup\",\n\t\"localPaths\": "
         "[\"C:\\\\path1\", \"C:\\\\path2\"]\n}\n"
         "</pre>Create new backup job with selected include paths<pre>{\n\t\"type\": \"backupJob\",\n\t\"localPaths\": "
         "[\"C:\\\\path1\", \"C:\\\\path2\"]\n}\n"
         "</pre>Restore objects immediately<pre>{\n\t\"type\": \"restore\",\n\t\"localPaths\": [\"C:\\\\path1\", \"C:\\\\path2\"]\n}\n"
         "</pre>Notify UI about operation success<pre>{\n\t\"type\": \"success\",\n\t\"sourceType\": \"operation_name\"\n}\n"
         "</pre>Notify UI about operation failure<pre>{\n\t\"type\": \"error\",\n\t\"sourceType\": \"operation_name\",\n"
         "\t\"errorMessage\": \"error description text\"\n}\n"
         "</pre>Forward event to queue<pre>{\n\t\"type\": \"forward\",\n\t\"subType\": \"operation_name\",\n"
         "\t\"args\": [\"arg1\", \"arg2\"]\n}\n"});
}

} // namespace qs::http
