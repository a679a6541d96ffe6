/*
 * Answers the file and job queries with handlers that write straight into the current reply's
 * body. The two GET handlers take no input. The two POST handlers are one template, instantiated
 * with a different member function of the file history, which receives the raw request body.
 * registerFileRoutes binds all four to their keys, each with a help text and a sample body.
 */
#include "localrest/FileRoutes.h"

#include "core/FileAccessHistoryDAO.h"
#include "daemon/RealTimeReportSet.h"
#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "transfer/ScopedTimer.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qs::http {

namespace {

class GetJobs : public BaseHandler {
    void onHandle() override { currentReply().body = jsonDump(report::getJobsReport()); }
};

class GetFiles : public BaseHandler {
    void onHandle() override { svc<db::FileAccessHistoryDAO>()->getAll(currentReply().body); }
};

// A POST route answered by one timed query of the file history.
template <void (db::FileAccessHistoryDAO::*query)(std::string&, const std::string&)>
class TimedHistoryQuery : public BaseHandler {
    void onHandle() override {
        requireJsonContent();
        reply& rep = currentReply();
        // The timer must be declared before the query: its callback adds the header when the timer
        // is destroyed, which happens after the query and also while an exception unwinds.
        ScopedTimer timer([&rep](std::chrono::duration<double> elapsed) {
            rep.headers.emplace_back("Qs-Request-Duration", fmt::format("{:.6f}s", elapsed.count()));
        });
        ((*svc<db::FileAccessHistoryDAO>()).*query)(rep.body, currentRequest().body);
    }
};

using PostFiles = TimedHistoryQuery<&db::FileAccessHistoryDAO::getInfo>;
using PostMenuitems = TimedHistoryQuery<&db::FileAccessHistoryDAO::getMenuItemsFor>;

} // namespace

void registerFileRoutes(RestRequestHandler& router) {
    router.addRoute("GET:files", {makeFactory<GetFiles>(), "Return last processed files log", ""});
    router.addRoute("GET:jobs", {makeFactory<GetJobs>(), "Return all jobs state", ""});
    // The sample is escaped twice: four backslashes here become two in the text, which JSON reads
    // as one, giving C:\path1.
    router.addRoute("POST:files", {makeFactory<PostFiles>(), "Return requested files statuses",
                                   "{\n\t\"localPath\": [\n\t\t\"C:\\\\path1\",\n\t\t\"C:\\\\path2\"\n\t],\n"
                                   "\t\"cloudPath\": [\n\t\t\"/path1\",\n\t\t\"/path2\"\n\t]\n}\n"});
    router.addRoute("POST:menuitems", {makeFactory<PostMenuitems>(),
                                       "Return allowed file manager context menu items for passed files",
                                       "[\n\t\"C:\\\\path1\",\n\t\"C:\\\\path2\"\n]\n"});
}

} // namespace qs::http
