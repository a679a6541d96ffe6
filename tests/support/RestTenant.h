#pragma once
// Helpers of the tests that run the engine's REST layer against the stand-in cloud service
// (header only: the HTTP test executable links the REST layer, the support library does not).

#include "cloud/RestSession.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/TestClock.h"

#include <string>

namespace qs::test {

// A fresh tenant with one account seeded from an account spec (tests/fakecloud/control.py; the
// user name and password are filled in), the engine's settings pointing at it in HMAC mode.
struct SeededTenant {
    FakeCloud cloud;
    const std::string user = "ada@example.com";
    // Retry pauses cost no time.
    InstantPauses pauses;
    nlohmann::json account;

    explicit SeededTenant(nlohmann::json spec = nlohmann::json::object()) {
        spec["userName"] = user;
        spec["password"] = "pw";
        account = cloud.seed({{"accounts", {spec}}})["accounts"][user];
        restartSettings({"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + user, "Password=pw"});
        rest::setSession(UUID());
    }
    // Id of an object seeded with that "ref".
    int64_t ref(const std::string& name) const { return account["refs"][name].get<int64_t>(); }
    int64_t root() const { return account["rootId"].get<int64_t>(); }
    // The latest request to a matching path; fails the test when there is none.
    nlohmann::json lastRequest(const std::string& pathRegex, const std::string& method) const {
        const auto seen = cloud.requests(pathRegex, method);
        if (seen.empty()) {
            throw std::runtime_error("no " + method + " request matched " + pathRegex);
        }
        return seen.back();
    }
};

} // namespace qs::test
