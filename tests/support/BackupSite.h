#pragma once
// One installation of the engine program for tests that run it as a child (-e) against the
// stand-in cloud service with moto as its S3 storage: its folders, an account, a backup tree, and
// the service's view of what the engine stored (header only, like ObjectTenant.h).

#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/SettingsSupport.h"
#include "tests/support/StoredObjects.h"
#include "tests/support/TestSupport.h"

#include "cloud/RestSession.h"
#include "core/CFSObject.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qs::test {

using Tree = std::map<std::string, std::string>;

// One installation of the engine whose only default backup folder is a temporary tree (and, when
// asked for, a folder that does not exist), with an account of its own on the stand-in service.
struct BackupSite {
    static inline const std::string kUser = "ada@example.com";
    static inline const std::string kHost = "backuphost";
    // Only a limit for a run that hangs; nothing waits for it to pass.
    static constexpr std::chrono::seconds kLimit{600};

    TempDir dir;
    FakeCloud cloud;
    S3Storage storage;
    Path tree = dir / "backup-tree";
    Path absent = dir / "absent";
    // The missing folder is a default folder too: its job ends with an error, and so every run.
    bool withAbsentFolder = false;

    explicit BackupSite(nlohmann::json account = nlohmann::json::object()) {
        account["userName"] = kUser;
        account["password"] = "pw";
        // One content key for every site: this process keeps the first basic phrase it reads.
        account["keychain"] = {{"defaultKey", "5f1d3c0a9b8e7d6c5f1d3c0a9b8e7d6c"}};
        cloud.seed({{"accounts", {account}}});
        storage = attachS3Storage(cloud);
        for (const char* name : {"config", "var", "log", "tmp"}) {
            boost::filesystem::create_directories(dir / name);
        }
        writeFile(dir / "config" / "Quillstone-Core.config", "");
        boost::filesystem::create_directories(tree);
        // This process reads the stored objects back as the same account.
        restartSettings({"Auth=hmac", "ServiceBaseUrl=" + cloud.baseUrl(), "UserName=" + kUser, "Password=pw",
                                   "TmpDir=" + (dir / "tmp").string(), "S3Endpoint=" + s3ServerUrl()});
        qs::rest::setSession(qs::UUID());
    }

    void write(const Tree& files) const {
        for (const auto& [name, content] : files) {
            writeFile(tree / name, content);
        }
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = engineRunArguments("-e", dir.path(), cloud.baseUrl(), kHost);
        args.insert(args.end(), {"UserName=" + kUser, "Password=pw", "S3Endpoint=" + s3ServerUrl(),
                                 "UploadConnectionTestUrl=" + s3ServerUrl(), "MultipartPartSize=5",
                                 "PersistentCache=yes",
                                 "DefaultJobDirs=" + tree.string() + (withAbsentFolder ? ";" + absent.string() : std::string()),
                                 "DefaultJobDirsEnabled=yes"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Runs the engine to its end; the end of its log lines (standard error) goes into the test's log.
    int run(const std::vector<std::string>& extra = {}) const {
        ChildProcess child(arguments(extra));
        const int code = child.wait(kLimit);
        const std::string said = child.errors();
        BOOST_TEST_MESSAGE(said.substr(said.size() > 20000 ? said.size() - 20000 : 0));
        return code;
    }

    nlohmann::json account() const {
        const nlohmann::json state = cloud.state();
        for (const auto& acc : state["accounts"]) {
            if (acc["userName"] == kUser) {
                return acc;
            }
        }
        throw std::runtime_error("no account in the service state");
    }
    std::string deviceId() const {
        const nlohmann::json acc = account();
        for (const auto& device : acc["devices"]) {
            if (device["deviceName"] == kHost) {
                return std::to_string(device["deviceId"].get<int64_t>());
            }
        }
        throw std::runtime_error("no device record of the engine");
    }

    // The cloud path of the backed-up tree folder: the names from below the account's root.
    std::string treeCloudPath() const {
        const nlohmann::json acc = account();
        std::map<int64_t, nlohmann::json> byId;
        for (const auto& object : acc["objects"]) {
            byId[object["objectId"].get<int64_t>()] = object;
        }
        for (const auto& [id, object] : byId) {
            if (object["name"] != tree.filename().string() || object["extra"].value("localPath", "") != tree.string()) {
                continue;
            }
            std::string path;
            for (nlohmann::json at = object;;) {
                path = "/" + at["name"].get<std::string>() + path;
                const auto parent = byId.find(at["parentId"].is_null() ? -1 : at["parentId"].get<int64_t>());
                if (parent == byId.end() || parent->first == acc["rootId"].get<int64_t>()) {
                    break;
                }
                at = parent->second;
            }
            return path;
        }
        throw std::runtime_error("the tree is not in the cloud");
    }

    // The account's objects by their path below the tree ("a/b.txt"), files and folders.
    std::map<std::string, nlohmann::json> treeObjects() const {
        const nlohmann::json acc = account();
        std::map<int64_t, nlohmann::json> byId;
        for (const auto& object : acc["objects"]) {
            byId[object["objectId"].get<int64_t>()] = object;
        }
        std::map<std::string, nlohmann::json> found;
        for (const auto& [id, object] : byId) {
            std::vector<std::string> names;
            std::set<int64_t> seen;
            for (nlohmann::json at = object; seen.insert(at["objectId"].get<int64_t>()).second;) {
                names.insert(names.begin(), at["name"].get<std::string>());
                const auto parent = byId.find(at["parentId"].is_null() ? -1 : at["parentId"].get<int64_t>());
                if (parent == byId.end()) {
                    break;
                }
                at = parent->second;
            }
            const auto top = std::find(names.begin(), names.end(), tree.filename().string());
            if (top == names.end() || top + 1 == names.end()) {
                continue;
            }
            std::string relative;
            for (auto it = top + 1; it != names.end(); ++it) {
                relative += (relative.empty() ? "" : "/") + *it;
            }
            found[relative] = object;
        }
        return found;
    }

    // Every file of the tree lies in the cloud, complete, and decodes to its content.
    void checkStored(const Tree& files) const {
        const auto objects = treeObjects();
        for (const auto& [name, content] : files) {
            const auto it = objects.find(name);
            BOOST_TEST_REQUIRE((it != objects.end()), name << " is in the cloud");
            BOOST_TEST(it->second["state"].get<int>() == qs::CFSObject::COMPLETE, name);
            BOOST_TEST(it->second["extra"]["localPath"] == (tree / name).string(), name);
            if (content.empty()) {
                continue;
            }
            qs::CFSObject object;
            object.setId(it->second["objectId"].get<qs::CfsId>());
            BOOST_TEST((decodeStoredObject(object) == content), name << " decodes to the original");
        }
    }

    nlohmann::json requests(const std::string& path, const std::string& method) const { return cloud.requests(path, method); }
    // Files the engine created in the cloud (first or new versions).
    std::vector<std::string> sentFiles() const {
        std::vector<std::string> names;
        for (const auto& r : requests("^/files$", "POST")) {
            const auto& spec = r["body"]["cfsObject"];
            if (r["status"] == 201 && spec["type"].get<int>() >= 200 && spec["type"].get<int>() < 400) {
                names.push_back(spec["name"].get<std::string>());
            }
        }
        return names;
    }
    // The job reports the engine sent, per job name.
    std::map<std::string, std::vector<nlohmann::json>> jobReports() const {
        std::map<std::string, std::vector<nlohmann::json>> reports;
        for (const auto& r : requests("^/devices/reporting/" + deviceId() + "/[^/]+$", "PUT")) {
            reports[r["body"]["jobName"].get<std::string>()].push_back(r["body"]);
        }
        return reports;
    }
    std::vector<nlohmann::json> jobErrors() const {
        std::vector<nlohmann::json> errors;
        for (const auto& r : requests("^/devices/reporting/errors/", "PUT")) {
            errors.push_back(r["body"]);
        }
        return errors;
    }

    // Adds a restore job of the whole backed-up tree into `target` to the device configuration in
    // the service; the next run of the engine carries it out.
    void addRestoreJob(const Path& target) const {
        const nlohmann::json entry = {{"id", "77777777-7777-7777-7777-777777777777"},
                                      {"name", "Bring back"},
                                      {"enabled", true},
                                      {"iDirection", 2},
                                      {"overwriteDirective", 1},
                                      {"schedule", 7},
                                      {"dtStart", "2026-01-01T00:00:00Z"},
                                      {"strTargetPath", target.string()},
                                      {"drs", nlohmann::json::array({{{"verb", 1}, {"predicate", 5}, {"path", treeCloudPath()}}})}};
        nlohmann::json document = account()["deviceConfigurations"][deviceId()];
        BOOST_TEST_REQUIRE(document.is_object());
        document["drss"].push_back(entry);
        cloud.seed({{"accounts", {{{"userName", kUser}, {"deviceConfigurations", {{kHost, document}}}}}}});
    }
};

} // namespace qs::test
