/*
 * Adds and deletes restore jobs on behalf of local REST clients. Each handler works in two phases:
 * onHandle checks and copies the input while the request is being served, then posts defer to
 * ioContext, where the configuration is changed. Input errors thrown in onHandle come before the
 * post, so they produce no UI event; later failures can be reported only as events, since the
 * reply is already settled. The fields carry the data between the phases, and the posted closures
 * keep the handler alive.
 */
#include "localrest/RestoreJobRoutes.h"

#include "core/Signals.h"
#include "daemon/RestoreService.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "utils/SQLiteHelper.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::http {

namespace {

constexpr const char* kAddSource = "addRestoreJob";
constexpr const char* kDeleteSource = "deleteRestoreJob";

class PostRestoreJob : public BaseHandler, public std::enable_shared_from_this<PostRestoreJob> {
    void onHandle() override {
        requireLogin();
        // Malformed JSON, a missing key or a value that is not a string throws here, before the
        // 204 is set and any work is queued.
        requireJsonContent();
        const auto body = nlohmann::json::parse(currentRequest().body);
        name_ = body.at("name").get<std::string>();
        localPath_ = Path(body.at("localPath").get<std::string>());
        cloudPath_ = body.at("cloudPath").get<std::string>();
        currentReply().status = 204;
        // The router drops its reference once handle returns, so the closure must own one.
        // shared_from_this works because makeFactory creates handlers with make_shared.
        boost::asio::post(ioContext, [self = shared_from_this()]() { self->defer(); });
    }

    void defer() {
        try {
            if (name_.empty()) {
                errorEventSignal(kAddSource, "Job name is empty", "ERROR_EMPTY_NAME");
                return;
            }
            // A relative path such as "restore/photos" is refused even if that directory exists,
            // as it would depend on the program's working directory.
            if (localPath_.empty() || !localPath_.has_root_directory() || !isDirectoryNoThrow(localPath_)) {
                errorEventSignal(kAddSource, "Local path is not exist", "ERROR_LOCAL_PATH_IS_NOT_EXIST");
                return;
            }
            addJob();
        } catch (const std::exception& e) {
            errorEventSignal(kAddSource, name_, e.what());
        }
    }

    // Has its own try so that a failure to add the job is reported as ERROR_JOB_CONFLICT, with the
    // exception's text as the message.
    void addJob() {
        std::string id;
        try {
            const auto job = svc<RestoreService>()->getConfiguration()->addRestoreJob(name_, localPath_.string(), cloudPath_);
            id = job->jobId().str();
        } catch (const std::exception& e) {
            errorEventSignal(kAddSource, e.what(), "ERROR_JOB_CONFLICT");
            return;
        }
        // Stands outside the try: an exception thrown while signalling goes to defer's catch and
        // is not reported as a conflict.
        eventSignal(kAddSource, id);
    }

    std::string name_;
    Path localPath_;
    std::string cloudPath_;
};

// Two steps on the main loop: the first takes the job out of service (its run sees the stop), the
// second, queued behind what was already waiting there, removes it from the document.
class DeleteRestoreJob : public BaseHandler, public std::enable_shared_from_this<DeleteRestoreJob> {
    void onHandle() override {
        requireLogin();
        const auto& segments = currentRequest().pathSegments;
        // The route matches on the number of segments alone, so an empty id has to be refused
        // here.
        if (segments.size() < 3 || segments[2].empty()) {
            throw std::runtime_error("Bad job Id");
        }
        jobId_ = segments[2];
        currentReply().status = 204;
        boost::asio::post(ioContext, [self = shared_from_this()]() { self->defer(); });
    }

    void defer() {
        try {
            // Fetched anew on each pass, so the second step works on the configuration current at
            // that time.
            auto configuration = svc<RestoreService>()->getConfiguration();
            // An unset job_ marks the first pass; once it is set, the next call of defer skips the
            // search and deletes.
            if (!job_) {
                for (const auto& candidate : configuration->jobs()) {
                    if (candidate->jobId().str() == jobId_) {
                        job_ = candidate;
                        break;
                    }
                }
                if (!job_) {
                    errorEventSignal(kDeleteSource, jobId_, "ERROR_NOT_FOUND");
                    return;
                }
                // Detaching must come before the post, so that work already queued on the loop
                // runs between the stop and the removal.
                job_->detach();
                boost::asio::post(ioContext, [self = shared_from_this()]() { self->defer(); });
                return;
            }
            configuration->deleteRestoreJob(jobId_);
            eventSignal(kDeleteSource, jobId_);
        } catch (const std::exception& e) {
            errorEventSignal(kDeleteSource, jobId_, e.what());
        }
    }

    std::string jobId_;
    DeviceSet::Ptr job_;
};

} // namespace

// Keys must have the form the router builds from a request: the method in the case clients send
// it, a colon, the segment, and a literal "/{1}" where an id follows.
void registerRestoreJobRoutes(RestRequestHandler& router) {
    router.addRoute("POST:restorejob", {makeFactory<PostRestoreJob>(), "Add Restore  job",
                                        R"({"name": "", "localPath": "", "cloudPath": ""})"});
    router.addRoute("DELETE:restorejob/{1}", {makeFactory<DeleteRestoreJob>(), "Delete Restore  job", ""});
}

} // namespace qs::http
