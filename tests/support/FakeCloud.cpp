#include "tests/support/FakeCloud.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qs::test {

namespace {

// libcurl's global setup has to come before its other calls. With call_once, threads that make
// their first request together wait until one of them has finished it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    // curl delivers a body in pieces without a closing zero, so the length comes from size *
    // count. Returning any other number would make curl abort the transfer.
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        auto* headers = static_cast<HeaderList*>(target);
        headers->emplace_back(boost::trim_copy(line.substr(0, colon)), boost::trim_copy(line.substr(colon + 1)));
    }
    return size * count;
}

std::string escape(CURL* curl, const std::string& text) {
    // The escaped text belongs to libcurl and must be released with curl_free; a null result
    // becomes an empty string.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

std::string queryEscape(const std::string& text) {
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    return escape(curl.get(), text);
}

} // namespace

std::string HttpResult::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (boost::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

nlohmann::json HttpResult::json() const {
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
}

HttpResult httpRequest(const std::string& method, const std::string& url, const HeaderList& headers,
                       const std::string& body) {
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw std::runtime_error("Can't create a libcurl handle");
    }
    // curl_slist_append copies the text, so the temporary string may go at once.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // curl adds "Expect: 100-continue" to larger bodies; the tests want the request as written.
    list = curl_slist_append(list, "Expect:");
    // curl keeps only a pointer to the list, so the list has to live until the request is done.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(list, &curl_slist_free_all);

    HttpResult result;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &appendHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
    // An empty POST or PUT takes this branch too and so announces a length of 0. curl reads the
    // body in place without copying it, and the explicit size lets it contain zero bytes.
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // Only a failed exchange, such as a refused connection or the timeout, throws here; a 404 is
    // returned as a status.
    if (auto code = curl_easy_perform(h); code != CURLE_OK) {
        throw std::runtime_error(fmt::format("{} {} failed: {}", method, url, curl_easy_strerror(code)));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

std::string FakeCloud::serviceUrl() {
    // A variable that is set but empty counts as not set, here and for QS_TEST_TMP below.
    if (const char* configured = std::getenv("QS_FAKECLOUD_URL"); configured && *configured) {
        return configured;
    }
    // The fixture writes the URL into the build tree's test area, which QS_TEST_TMP names.
    std::string file;
    // With QS_TEST_TMP=/b/testtmp the file is /b/testtmp/fakecloud.url. Without it,
    // QS_BINARY_DIR=/b leads to the same file, and with neither the search starts in the working
    // directory.
    if (const char* testArea = std::getenv("QS_TEST_TMP"); testArea && *testArea) {
        file = std::string(testArea) + "/fakecloud.url";
    } else {
        const char* binaryDir = std::getenv("QS_BINARY_DIR");
        file = std::string(binaryDir ? binaryDir : ".") + "/testtmp/fakecloud.url";
    }
    std::ifstream in(file);
    std::string url;
    // Reading with >> drops the line end, which would otherwise become part of every URL. A
    // missing file fails in the same test as an empty one.
    if (!(in >> url) || url.empty()) {
        throw std::runtime_error(fmt::format(
            "The stand-in cloud service is not running: no URL in {} (run the test through CTest, "
            "which starts the \"fakecloud\" fixture, or set QS_FAKECLOUD_URL)", file));
    }
    return url;
}

FakeCloud::FakeCloud() {
    // control() can't be used yet, since it needs the base URL that this reply brings.
    auto reply = httpRequest("POST", serviceUrl() + "/_control/tenants");
    if (reply.status != 201) {
        throw std::runtime_error(fmt::format("Can't open a tenant of the stand-in cloud service: HTTP {} {}",
                                             reply.status, reply.body));
    }
    baseUrl_ = reply.json().at("baseUrl").get<std::string>();
}

// The path is given without a leading slash. A null body means that nothing is sent, while an
// empty object still goes out as "{}".
nlohmann::json FakeCloud::control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
    HeaderList headers;
    std::string text;
    if (!body.is_null()) {
        // Without this header curl would label the body as form data.
        headers.emplace_back("Content-Type", "application/json");
        text = body.dump();
    }
    auto reply = httpRequest(method, baseUrl_ + "/_control/" + path, headers, text);
    if (reply.status >= 300) {
        throw std::runtime_error(fmt::format("Control request {} {} refused: HTTP {} {}", method, path,
                                             reply.status, reply.body));
    }
    return reply.json();
}

nlohmann::json FakeCloud::seed(const nlohmann::json& doc) const {
    return control("POST", "seed", doc);
}

nlohmann::json FakeCloud::addAccount(const std::string& userName, const std::string& password) const {
    // The innermost braces make one account object and the pair around it an array of one. The
    // answer is keyed by user name, and at() throws if the name is absent.
    auto reply = seed({{"accounts", {{{"userName", userName}, {"password", password}}}}});
    return reply.at("accounts").at(userName);
}

nlohmann::json FakeCloud::requests(const std::string& pathRegex, const std::string& method) const {
    std::string query;
    if (!pathRegex.empty()) {
        query += "path=" + queryEscape(pathRegex);
    }
    if (!method.empty()) {
        // The "&" is needed only after a path: "/a" with GET gives "path=%2Fa&method=GET", GET
        // alone gives "method=GET".
        query += (query.empty() ? "" : "&") + std::string("method=") + queryEscape(method);
    }
    return control("GET", query.empty() ? "requests" : "requests?" + query);
}

void FakeCloud::clearRequests() const {
    control("DELETE", "requests");
}

void FakeCloud::injectFault(const nlohmann::json& rule) const {
    control("POST", "faults", rule);
}

void FakeCloud::clearFaults() const {
    control("DELETE", "faults");
}

void FakeCloud::setMaintenance(bool on, const nlohmann::json& start, const nlohmann::json& end) const {
    nlohmann::json doc{{"maintenance", on}};
    // A time left null is omitted from the document, not sent as null.
    if (!start.is_null()) {
        doc["maintenanceStart"] = start;
    }
    if (!end.is_null()) {
        doc["maintenanceEnd"] = end;
    }
    control("PUT", "maintenance", doc);
}

void FakeCloud::setClock(int offsetSeconds, bool sendDate) const {
    control("PUT", "clock", {{"offset", offsetSeconds}, {"dateHeader", sendDate}});
}

void FakeCloud::setClockTolerance(std::optional<int> seconds) const {
    // No tolerance is sent as an explicit null: 30 gives {"tolerance":30}, nullopt gives
    // {"tolerance":null}.
    control("PUT", "clock", {{"tolerance", seconds ? nlohmann::json(*seconds) : nlohmann::json()}});
}

void FakeCloud::expireSessions(const std::string& userName) const {
    // Without a name an empty object is sent, because control() would take null for no body.
    control("POST", "sessions/expire", userName.empty() ? nlohmann::json::object()
                                                        : nlohmann::json{{"userName", userName}});
}

nlohmann::json FakeCloud::appendSyncEvents(const std::string& userName, const nlohmann::json& events) const {
    return control("POST", "syncevents", {{"userName", userName}, {"events", events}}).at("events");
}

nlohmann::json FakeCloud::changeObject(int64_t objectId, const nlohmann::json& changes) const {
    return control("PATCH", "objects/" + std::to_string(objectId), changes);
}

nlohmann::json FakeCloud::share(const std::string& owner, const std::string& sharee, int64_t objectId) const {
    return control("POST", "shares", {{"owner", owner}, {"sharee", sharee}, {"objectId", objectId}});
}

void FakeCloud::revokeShare(const std::string& xShareToken) const {
    // Escaping keeps the token a single path segment: "a/b" becomes "a%2Fb".
    control("DELETE", "shares/" + queryEscape(xShareToken));
}

void FakeCloud::openGate(const std::string& name) const {
    control("POST", "gates/" + queryEscape(name));
}

nlohmann::json FakeCloud::state() const {
    return control("GET", "state");
}

nlohmann::json FakeCloud::uploads() const {
    return control("GET", "uploads");
}

std::string FakeCloud::uploadBody(const std::string& token) const {
    // Goes around control(), which would try to parse the archive's bytes as JSON. The token
    // enters the path unescaped.
    auto reply = httpRequest("GET", baseUrl_ + "/_control/uploads/" + token);
    if (reply.status != 200) {
        throw std::runtime_error(fmt::format("No upload {} at the stand-in cloud service: HTTP {}", token, reply.status));
    }
    return reply.body;
}

HttpResult FakeCloud::send(const std::string& method, const std::string& path, const HeaderList& headers,
                           const std::string& body) const {
    // The path brings its own leading slash, and a refusal comes back as a status for the test to
    // inspect.
    return httpRequest(method, baseUrl_ + path, headers, body);
}

} // namespace qs::test
