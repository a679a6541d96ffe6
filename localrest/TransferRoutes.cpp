/*
 * Adds the REST routes that back up, restore and share objects on a user's request. Each handler
 * checks the login and the JSON body, then starts work whose result comes later as a UI event.
 * Backups and restores report through the finished signal of their Uploader or Downloader, handled
 * by backupComplete and restoreFinished. A share link is made by a task on the shared executor,
 * which reports for itself.
 */
#include "localrest/TransferRoutes.h"

#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestAccount.h"
#include "core/ExitInProgress.h"
#include "core/MultiThreadExecutor.h"
#include "core/ProcessState.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEvents.h"
#include "transfer/Downloader.h"
#include "transfer/Uploader.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::http {

namespace {

// The exception is thrown again because currentExceptionInfo describes the one being handled and
// so has to run inside a catch block. The pointer must not be null; both callers check that first.
std::string transferErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentExceptionInfo();
    }
}

// Malformed JSON throws, which ends the handler before it has started anything.
nlohmann::json parsedBody(const request& req) {
    return nlohmann::json::parse(req.body);
}

// The elements of localPaths as the JSON library iterates them: an array's elements, an object's
// values, a single text, nothing for null. Each must be a text.
template <typename Visit>
void forEachLocalPath(const nlohmann::json& localPaths, Visit&& visit) {
    // Elements are checked one by one as the loop reaches them: for ["/a", 5], /a has already been
    // visited when 5 throws.
    for (const auto& element : localPaths) {
        visit(Path(element.get<std::string>()));
    }
}

// Creates a link in two steps: onHandle validates the body into the members, and defer uses them
// later on an executor thread. The object must be owned by a shared_ptr, since shared_from_this
// keeps it alive between the two.
class PostShare : public BaseHandler, public std::enable_shared_from_this<PostShare> {
public:
    void defer() {
        runDeferred("PostShare::defer", [this]() {
            try {
                const std::string linkId = rest::postLinks(objectIds_, password_);
                pushResult({{"sourceType", "share"}, {"type", "success"}, {"linkId", linkId}});
            } catch (const std::exception& e) {
                // A failure to create the link is reported as an event, because the request
                // handler has finished its part by queuing the task.
                errorEventSignal("share", e.what(), "ERROR_CREATE_SHARE");
            }
        });
    }

private:
    void onHandle() override {
        requireLogin();
        requireJsonContent();
        const auto body = parsedBody(currentRequest());
        for (const auto id : body.at("objectIds").get<std::vector<uint64_t>>()) {
            objectIds_.push_back(static_cast<CfsId>(id));
        }
        if (objectIds_.empty()) {
            throw std::runtime_error("at least one Id required");
        }
        // The password is optional. Without it password_ stays empty and goes to postLinks like
        // that, while a value that isn't a text throws.
        if (const auto password = body.find("password"); password != body.end()) {
            password_ = password->get<std::string>();
        }
        // All checks stand before this point, so a bad request fails in onHandle with nothing
        // queued.
        acceptDeferred();
        // The captured self holds the handler, with its ids and password, until the task has run.
        svc<MultiThreadExecutor>()->post([self = shared_from_this()]() { self->defer(); });
    }

    std::vector<CfsId> objectIds_;
    std::string password_;
};

// Turns the end of one restore into one event, so a request with three paths leads to three. A
// null error means success. The id is taken once, before the branch, and used by whichever event
// is sent.
void restoreFinished(const CFSObject& record, const Downloader::Ptr& downloader) {
    runDeferred("restoreFinished", [&]() {
        const auto error = downloader->error();
        const uint64_t id = ++eventCounter;
        const std::string localPath = record.getLocalPath().string();
        if (error) {
            pushEvent(id, {{"sourceType", "restore"},
                           {"type", "error"},
                           {"errorMessage", transferErrorText(error)},
                           {"localPath", localPath}});
            QS_LOG_ERROR("Restore {} by user's request failed", record.getLocalPath());
            return;
        }
        pushEvent(id, {{"sourceType", "restore"}, {"type", "success"}, {"localPath", localPath}});
        QS_LOG_INFO("Finished restore {} by user's request", record.getLocalPath());
    });
}

class PostRestore : public BaseHandler {
    void onHandle() override {
        requireLogin();
        requireJsonContent();
        const auto body = parsedBody(currentRequest());
        const nlohmann::json& localPaths = body.at("localPaths");
        // Both fields are read before the loop, so a body without keepOriginal is refused before
        // any restore starts.
        const bool keepOriginal = body.at("keepOriginal").get<bool>();
        forEachLocalPath(localPaths, [&](Path_cref path) {
            CFSObject record;
            record.setLocalPath(path);
            // The request names only local paths. The cloud path is worked out from this device's
            // root, so the restore looks under this device's own tree.
            record.setTrunkPath(CFSObject::localChildTrunkPath(svc<AccountInfo>()->getDeviceRoot().getTrunkPath(), path));
            QS_LOG_INFO("Started restore \"{}\" (Keep Original :{}) by user request", record.getLocalPath().string(),
                        keepOriginal ? "true" : "false");
            auto downloader = Downloader::create(nullptr);
            downloader->setKeepOriginal(keepOriginal);
            // Connected before download() so that even a quick end is noticed. The record is
            // captured by value because it outlives this loop step. The downloader comes as an
            // argument: capturing its pointer in its own signal would make a cycle that keeps it
            // alive forever.
            downloader->finished.connect([record](const Downloader::Ptr& finished) { restoreFinished(record, finished); });
            downloader->download(record);
        });
    }
};

// The counterpart of restoreFinished for one uploaded path, with the same rules: a null error
// means success, and exactly one of the two events is pushed.
void backupComplete(const Path& path, const Uploader::Ptr& uploader) {
    runDeferred("backupComplete", [&]() {
        const auto error = uploader->error();
        const uint64_t id = ++eventCounter;
        if (error) {
            pushEvent(id, {{"sourceType", "backup"},
                           {"type", "error"},
                           {"errorMessage", transferErrorText(error)},
                           {"localPath", path.string()}});
            QS_LOG_ERROR("Backup {} by user's request failed", path);
            return;
        }
        pushEvent(id, {{"sourceType", "backup"}, {"type", "success"}, {"localPath", path.string()}});
        QS_LOG_INFO("Finished backup {} by user's request", path);
    });
}

class PostBackup : public BaseHandler {
    void onHandle() override {
        requireLogin();
        requireJsonContent();
        const auto body = parsedBody(currentRequest());
        forEachLocalPath(body.at("localPaths"), [](Path_cref path) {
            QS_LOG_INFO("Started backup \"{}\" by user's request", path.string());
            auto uploader = Uploader::create(nullptr);
            // The path is copied into the slot, since the upload can end after the request's JSON
            // is gone. As with restores, the slot is connected before the work starts.
            uploader->finished.connect([path](const Uploader::Ptr& finished) { backupComplete(path, finished); });
            BackupSet::Ptr noJob;
            // The upload needs its parent folder in the cloud: for /home/a/b.txt the folder of
            // /home/a is obtained first. A one-time backup belongs to no backup set, hence the
            // empty pointer. If the folder can't be had, the exception ends the loop: later paths
            // aren't started, while uploads begun for earlier ones aren't cancelled here.
            const CFSObject::Opt folder = svc<CFSObjectSource>()->createDirectoryAndParents(path.parent_path(), false, noJob);
            if (!folder) {
                throw std::runtime_error(fmt::format("Can't create the cloud folder of {}", path.parent_path().string()));
            }
            uploader->upload(path, *folder);
        });
    }
};

} // namespace

// A route's key is the HTTP method and the name, joined by a colon. The sample bodies are plain
// text that nothing checks against the handlers, so change them together with the fields onHandle
// reads.
void registerTransferRoutes(RestRequestHandler& router) {
    router.addRoute("POST:backup", {makeFactory<PostBackup>(), "Backup specified objects one time",
                                    "{\n\t\"localPaths\": [\n\t\t\"C:\\\\path1\",\n\t\t\"C:\\\\path2\",\n\t\t...\n\t]\n}\n"});
    router.addRoute("POST:restore", {makeFactory<PostRestore>(), "Restore specified objects one time",
                                     "{\n\t\"localPaths\": [\n\t\t\"C:\\\\path1\",\n\t\t\"C:\\\\path2\",\n\t\t...\n\t],\n"
                                     "\t\"keepOriginal\": true\n}\n"});
    router.addRoute("POST:share", {makeFactory<PostShare>(), "Create share link to objects",
                                   "{\n\t\"objectIds\": [\n\t\t5678565571,\n\t\t...\n\t],\n"
                                   "\t\"password\": \"optional password\"\n}\n"});
}

} // namespace qs::http
