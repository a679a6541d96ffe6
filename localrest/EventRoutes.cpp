/*
 * Connects two REST routes to the UI events queue: one returns the queue's text and can clear it,
 * the other removes events by id. The handlers translate between request parts and the queue
 * functions, and exceptions they throw become error replies in BaseHandler::handle().
 */
#include "localrest/EventRoutes.h"

#include "localrest/BaseHandler.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/UiEvents.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>

#include <stdexcept>

namespace qs::http {

namespace {

class GetEvents : public BaseHandler {
    void onHandle() override {
        const auto& query = currentRequest().queryParameters;
        const auto remove = query.find("delete");
        // The value must be exactly "true"; "1" or "TRUE" reads the queue without clearing it.
        currentReply().body = takeEventsText(remove != query.end() && remove->second == "true");
    }
};

class DeleteEvent : public BaseHandler {
    void onHandle() override {
        // Index 2 is the id list, behind two leading segments. A shorter path makes at() throw,
        // which is answered with 400.
        const std::string& idList = currentRequest().pathSegments.at(2);
        if (idList.empty()) {
            throw std::runtime_error("event Ids required");
        }
        std::vector<std::string> ids;
        boost::split(ids, idList, [](char c) { return c == ','; }, boost::token_compress_on);
        // Commas at either end leave empty pieces: "5,,7," ends as "5" and "7".
        std::erase(ids, std::string());
        const auto missing = removeEvents(ids);
        if (missing.empty()) {
            currentReply().status = 204;
            return;
        }
        replyError({"Events not found: " + boost::algorithm::join(missing, ","), 404});
    }
};

} // namespace

void registerEventRoutes(RestRequestHandler& router) {
    router.addRoute("DELETE:event/{1}", {makeFactory<DeleteEvent>(), "Remove comma separated event ids from UI events queue", ""});
    router.addRoute("GET:events",
                    {makeFactory<GetEvents>(), "Get UI events queue. Parameter delete=true clears queue after request", ""});
}

} // namespace qs::http
