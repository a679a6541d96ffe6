#pragma once
// Test access to the stand-in cloud REST service (tests/fakecloud) that the CTest fixture
// "fakecloud" runs for a whole test run. Every FakeCloud object opens a fresh tenant of that
// service: its own accounts, objects, recorded requests, faults, maintenance state and clock, so
// tests that run in parallel never see each other. Point the engine at baseUrl().
//
// The helper talks HTTP through libcurl, independently of the engine's own client. Every call
// throws std::runtime_error when the service cannot be reached or refuses a control request.
// One object is meant for one thread; separate objects may be used from several threads.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
    long status = 0;
    HeaderList headers;  // in the order received
    std::string body;

    // The first value of the header with this name (case ignored); empty when there is none.
    std::string header(const std::string& name) const;
    // The body parsed as JSON; null for an empty body. Throws on malformed JSON.
    nlohmann::json json() const;
};

// One HTTP request (test tooling only). A non-2xx status is a result, not an error.
HttpResult httpRequest(const std::string& method, const std::string& url, const HeaderList& headers = {},
                       const std::string& body = {});

class FakeCloud {
public:
    // Root URL of the running service: the environment variable QS_FAKECLOUD_URL, else the URL the
    // fixture wrote to fakecloud.url in the test area (QS_TEST_TMP, the build tree's testtmp).
    // Throws when neither is there.
    static std::string serviceUrl();

    FakeCloud();

    // REST base URL of this tenant: routes are appended to it, and signatures are computed over
    // the route part only, as with the real service.
    const std::string& baseUrl() const { return baseUrl_; }

    // Adds accounts, devices, objects and service documents (format: tests/fakecloud/control.py)
    // and returns the service's answer (per account: root ids, device ids, object refs...).
    nlohmann::json seed(const nlohmann::json& doc) const;
    // Seeds one account with a password and returns its part of the answer.
    nlohmann::json addAccount(const std::string& userName, const std::string& password) const;

    // Requests the service received, oldest first; pathRegex is searched in the request target.
    // Each entry has "seq", "method", "path", "query", "headers" (names in lower case), "body"
    // (parsed JSON or null), "text", "size", "status", "auth" and "user".
    nlohmann::json requests(const std::string& pathRegex = {}, const std::string& method = {}) const;
    void clearRequests() const;

    // A fault rule: {"method", "path", "times", "delay", "hold", "drop", "status", "json", "text",
    // "contentType", "headers"}.
    void injectFault(const nlohmann::json& rule) const;
    void clearFaults() const;

    // The document GET /service/status answers with.
    void setMaintenance(bool on, const nlohmann::json& start = nullptr, const nlohmann::json& end = nullptr) const;
    // The service's clock runs offsetSeconds ahead of this machine's; sendDate false leaves the
    // "Date" header out of replies.
    void setClock(int offsetSeconds, bool sendDate = true) const;
    // How far a request time may lie from the service clock; nullopt switches the check off.
    void setClockTolerance(std::optional<int> seconds) const;
    void expireSessions(const std::string& userName = {}) const;

    // Appends events ({"id", "objectId", "parentId", "type", "xShareToken"}; without "id" the next
    // one) to the account's sync stream and returns the whole stream.
    nlohmann::json appendSyncEvents(const std::string& userName, const nlohmann::json& events) const;
    // Changes an object of any account as another client would ("name", "state", "parentId",
    // "lastModified", "size", "content" in Base64, "xShareToken", "shareOwner"); returns its document.
    nlohmann::json changeObject(int64_t objectId, const nlohmann::json& changes) const;
    // Shares the owner's object and everything below it with the sharee; returns the share record
    // (with its "xShareToken"). Revoking drops it from both share lists and the tree's token.
    nlohmann::json share(const std::string& owner, const std::string& sharee, int64_t objectId) const;
    void revokeShare(const std::string& xShareToken) const;
    // Lets the requests go on that a fault rule with {"hold": name} keeps waiting.
    void openGate(const std::string& name) const;

    // The tenant's whole state as JSON (accounts with objects, devices, configurations, reports...).
    nlohmann::json state() const;
    // Log archives PUT to the storage URLs the service handed out, and the bytes of one of them.
    nlohmann::json uploads() const;
    std::string uploadBody(const std::string& token) const;

    // A request to a route of this tenant (path relative to baseUrl()).
    HttpResult send(const std::string& method, const std::string& path, const HeaderList& headers = {},
                    const std::string& body = {}) const;

private:
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;

    std::string baseUrl_;
};

} // namespace qs::test
