/*
 * Creates a service account with one POST and sorts the reply into the three result codes. The
 * result starts out as failed, so a branch that returns early without setting a code reports a
 * failure. Exceptions from sending the request or reading the reply end in the handler at the
 * bottom, which turns them into code 1 with a message.
 */
#include "cloud/RestRegister.h"

#include "cloud/ClientInfo.h"
#include "core/Log.h"
#include "http/Client.h"
#include "http/ExchangeWatch.h"
#include "cloud/RestAuth.h"
#include "cloud/ServiceStatus.h"
#include "utils/InjectPtr.h"
#include "utils/JsonUtil.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::rest {

RegisterResult registerUser(bool singleAttempt, std::string email, std::string password, int campaignId) {
    checkMaintenanceOnce();
    RegisterResult result;
    http::Client client;
    auto& request = client.request;
    request.method = http::names::POST;
    request.url = ClientInfo::getRestUrl() + "/account";
    try {
        request.setHeader(http::names::contentType, http::names::applicationJsonUtf8);
        setApiKeyHeaders(request);
        const nlohmann::json body = {{"email", email},
                                     {"password", password},
                                     {"sourceAddress", svc<ClientInfo>()->getIP()},
                                     {"campaignID", campaignId}};
        request.body = jsonDump(body);
        client.tries = singleAttempt ? 1 : 10;
        http::exchange_watch::executeWatched(client, "the service");

        const auto& response = client.response;
        const int status = response.status;
        if (status >= 200 && status <= 300) {
            result.code = 0;
            return result;
        }
        // Handled before the JSON body is looked at, so the message of a 401 comes from the
        // challenge header alone.
        if (status == 401) {
            const auto challenge = response.headerValues(http::names::wwwAuthenticate);
            if (!challenge.empty()) {
                result.message = challenge.front();
            }
            return result;
        }
        // Read before the status is sorted out, so that the service's own words are already in
        // place when a branch below throws.
        if (isJsonReply(response)) {
            result.message = nlohmann::json::parse(response.body).at("errorMessage").get<std::string>();
        }
        if (status == 409) {
            result.code = 2;
            result.message = "Account already exists";
            return result;
        }
        if (status == 403) {
            throw std::runtime_error("Forbidden");
        }
        if (status == 400) {
            throw std::runtime_error("Bad request");
        }
        // Other statuses below 500, such as 404, keep code 1 and whatever message the body gave.
        if (status < 500) {
            return result;
        }
        if (singleAttempt) {
            throw std::runtime_error(fmt::format("HTTP status: {}", status));
        }
        // Blocks until the status check ends; the registration is not sent again afterwards.
        checkMaintenance();
    } catch (const std::exception& e) {
        // The exception text only fills a gap: a 403 reads "Forbidden" only when the service sent
        // no message.
        if (result.message.empty()) {
            result.message = e.what();
        }
        QS_LOG_TRACE("{} {}. {}", request.method, request.url, result.message);
        result.code = 1;
    }
    return result;
}

} // namespace qs::rest
