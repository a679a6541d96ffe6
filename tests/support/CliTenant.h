#pragma once
// The accounts the command-line tests run against.

#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestSupport.h"
#include "utils/Base64.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/TimeUtil.h"
#include "utils/UUID.h"
#include "utils/UrlEncode.h"
#include "utils/Vstring.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qs::test {

// A cloudfs link to the object ("0" download, "1" upload into it) that carries the account's
// credentials as the link service issues them: the user name, and the password hash enciphered
// with the links' pass phrase (CloudLinkSecret) and the expiry, which is that time.
inline std::string credentialLink(uint64_t object, const std::string& direction, const std::string& userName,
                                  const std::string& passwordHash, std::time_t expires, const std::string& secret) {
    const std::string expiry = formatTime(expires, "%Y%m%d%H%M%S");
    const crypto::EncProps props(true, "AES256", crypto::toVstring(secret), crypto::toVstring(expiry));
    const std::string key = crypto::toString(crypto::cryptBuffer(crypto::toVstring(passwordHash), props));
    return "cloudfs://transfer?objid=" + UUID(object).str() + "&direction=" + direction + "&username=" + userName +
           "&accesskey=" + urlEncode(util::base64Encode(key)) + "&expires=" + expiry;
}

// The stand-in's records of every account's objects of that name, every state.
inline std::vector<nlohmann::json> objectsNamedIn(const FakeCloud& cloud, const std::string& name) {
    std::vector<nlohmann::json> found;
    const nlohmann::json state = cloud.state();
    for (const auto& account : state["accounts"]) {
        for (const auto& object : account["objects"]) {
            if (object["name"] == name) {
                found.push_back(object);
            }
        }
    }
    return found;
}

// One tenant of the stand-in cloud service with the account "u"/"p" holding /a.txt (a file, "abc"),
// /dir (a folder) and /dir/f.txt ("def"), and the further objects given (in the stand-in's seed
// form), an application folder of its own and a local folder holding up.txt; the seeding's
// requests are cleared, so a test counts only its own.
struct CliTenant {
    FakeCloud cloud;
    TempDir appRoot;
    TempDir local;
    // The account's record as the stand-in made it ("passwordHash" among others).
    nlohmann::json account;

    explicit CliTenant(const nlohmann::json& moreObjects = nlohmann::json::array()) {
        account = cloud.addAccount("u", "p");
        nlohmann::json objects = {{{"parent", "root"}, {"name", "a.txt"}, {"size", 3}, {"content", "YWJj"}},
                                  {{"parent", "root"}, {"name", "dir"}, {"ref", "dir"}},
                                  {{"parent", "dir"}, {"name", "f.txt"}, {"size", 3}, {"content", "ZGVm"}}};
        objects.insert(objects.end(), moreObjects.begin(), moreObjects.end());
        cloud.seed({{"accounts", {{{"userName", "u"}, {"objects", objects}}}}});
        writeFile(local / "up.txt", "up");
        cloud.clearRequests();
    }
};

// One account "u"/"p" in a fresh tenant with moto as its storage and 5 MiB upload parts; the
// engine keeps its state in a folder of the test from run to run.
struct CliS3Tenant {
    FakeCloud cloud;
    S3Storage storage = attachS3Storage(cloud);
    TempDir appRoot;
    TempDir work;

    CliS3Tenant() { cloud.addAccount("u", "p"); }

    // The service's records of the account's objects of that name, every state.
    std::vector<nlohmann::json> objectsNamed(const std::string& name) const { return objectsNamedIn(cloud, name); }

    // The account's settings, then `extra`.
    std::vector<std::string> settings(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> all{"ServiceBaseUrl=" + cloud.baseUrl(), "AppRoot=" + appRoot.path().string(),
                                     "S3Endpoint=" + s3ServerUrl(), "UploadConnectionTestUrl=" + s3ServerUrl(),
                                     "UserName=u", "Password=p", "MultipartPartSize=5", "MultipartSinceSize=5"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    EngineCliResult cli(const std::vector<std::string>& words, const std::vector<std::string>& extra = {}) const {
        return EngineCli(settings(extra)).run(words);
    }
    // The engine started in the background with "cli" and the words.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& words,
                                        const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{enginePath()};
        for (const auto& setting : settings(extra)) {
            argv.push_back(setting);
        }
        argv.emplace_back("cli");
        argv.insert(argv.end(), words.begin(), words.end());
        return std::make_unique<ChildProcess>(argv);
    }
};

} // namespace qs::test
