#pragma once
// Helpers of the local REST tests (header only: the support library does not link the server):
// requests built by the server's own parser, a run of the server's handler chain without
// sockets, and an HTTPS GET that trusts one certificate.

#include "localrest/RequestHandler.h"
#include "localrest/RequestParser.h"
#include "localrest/ServerStart.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The events of an "/rest/events" answer, oldest first. The answer is an object keyed by the
// event's number, which JSON keeps in text order ("10" before "9"); each event gets its number
// as "id".
inline std::vector<nlohmann::json> eventsInOrder(const std::string& answer) {
    std::vector<nlohmann::json> events;
    const auto document = nlohmann::json::parse(answer);
    if (!document.is_object()) {
        return events;
    }
    for (const auto& [id, event] : document.items()) {
        events.push_back(event);
        events.back()["id"] = id;
    }
    std::sort(events.begin(), events.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return std::stoull(a.at("id").get<std::string>()) < std::stoull(b.at("id").get<std::string>());
    });
    return events;
}

// A request as the server would have parsed it from these parts, arriving on local port 4242,
// without any header the test did not give.
inline http::request parsedRequestWithoutSession(const std::string& method, const std::string& target,
                                                 const HeaderPairs& headers = {}, const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    http::request req;
    req.localAddress = "127.0.0.1";
    req.localPort = 4242;
    http::server3::RequestParser parser;
    if (parser.parse(req, text.data(), text.data() + text.size()).result != http::server3::RequestParser::Result::complete) {
        throw std::runtime_error("Test request does not parse: " + text);
    }
    return req;
}

// The same, as the engine's own clients send it: with the run's session as "Authorization"
// unless the test gives that header itself.
inline http::request parsedRequest(const std::string& method, const std::string& target, const HeaderPairs& headers = {},
                                   const std::string& body = {}) {
    HeaderPairs all = headers;
    const bool ownAuthorization = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return header.first == "Authorization";
    });
    if (!ownAuthorization) {
        all.emplace_back("Authorization", http::sessionGuid());
    }
    return parsedRequestWithoutSession(method, target, all, body);
}

inline std::string firstHeader(const http::reply& rep, const std::string& name) {
    const auto values = rep.headerValues(name);
    return values.empty() ? std::string() : values.front();
}

// GET over HTTPS trusting exactly the certificate in caFile (the local server's certificate names
// "*", not an address, so the name is not checked). The body, or nullopt when the exchange failed.
inline std::optional<std::string> httpsGet(const std::string& url, const std::string& caFile) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        return std::nullopt;
    }
    return body;
}

// The handler chain without a web authentication hook.
struct LocalChain {
    http::server3::RequestHandler chain{std::nullopt};

    http::reply call(const std::string& method, const std::string& target, const HeaderPairs& headers = {},
                     const std::string& body = {}) const {
        http::reply rep;
        chain.handle_request(parsedRequest(method, target, headers, body), rep);
        return rep;
    }
    http::reply postJson(const std::string& method, const std::string& target, const std::string& body) const {
        return call(method, target, {{"Content-Type", "application/json; charset=utf-8"}}, body);
    }
};

} // namespace qs::test
