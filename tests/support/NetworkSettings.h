#pragma once
// For tests of the HTTP client (header only: the support library does not link the client).
// NetworkSettings restarts the settings service with the given run arguments and makes the
// client read its once-per-process values again (proxy address, TLS verification flag, key log,
// CA settings), for the object's life and after it.

#include "http/Client.h"
#include "http/TlsTrust.h"
#include "tests/support/SettingsSupport.h"

#include <string>
#include <vector>

namespace qs::test {

struct NetworkSettings {
    explicit NetworkSettings(const std::vector<std::string>& arguments = {}) { restart(arguments); }
    ~NetworkSettings() { restart({}); }
    NetworkSettings(const NetworkSettings&) = delete;
    NetworkSettings& operator=(const NetworkSettings&) = delete;

    static void restart(const std::vector<std::string>& arguments) {
        restartSettings(arguments);
        http::tls::resetProcessState();
        http::Client::resetProxyConfiguration();
    }
};

// One plain GET with the engine's client; the reply whatever its status.
inline http::reply httpGet(const std::string& url) {
    http::Client client;
    client.request.method = "GET";
    client.request.url = url;
    client.execute();
    return client.response;
}

} // namespace qs::test
