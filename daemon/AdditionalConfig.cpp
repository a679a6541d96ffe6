/*
 * Turns the job presets of one file into run arguments. load() first checks that the file exists
 * and who owns it, and only then parses it. The parser hands over one key and value at a time, and
 * isAllowedKey() judges each pair alone, so a refused key is logged and skipped without failing
 * the load.
 */
#include "daemon/AdditionalConfig.h"

#include "core/SettingsManager.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace qs {

const std::set<std::string>& AdditionalConfig::allowedKeys() {
    // Entries must be lower case, because isAllowedKey() lowers the key before the lookup:
    // "VetoFiles" is found as "vetofiles".
    static const std::set<std::string> keys{
        "defaultjobdirsenabled", "defaultjobnames",  "defaultjobstartifnotfinished", "defaultencryptionkeytype",
        "cryptoalgo",            "syncdefaultjobenabled", "vetofiles"};
    return keys;
}

bool AdditionalConfig::isAllowedKey(const std::string& key) {
    return allowedKeys().count(boost::algorithm::to_lower_copy(key)) > 0;
}

bool AdditionalConfig::load(Path_cref file) {
    if (!util::existsRegularFile(file)) {
        return false;
    }
    if (!ownedByProcessUser(file)) {
        QS_LOG_WARNING("Ignored additional config {}: it is not owned by the user the engine runs as", file.string());
        return false;
    }
    const auto& settings = svc<SettingsManager>();
    const std::string error = settings->parseConfigFile(file, [&](const std::string& key, const std::string& value) {
        if (isAllowedKey(key)) {
            settings->setRunArg(key, value);
        } else {
            QS_LOG_WARNING("Ignored key {} of additional config {}: only job settings may be set there", key, file.string());
        }
    });
    if (!error.empty()) {
        return false;
    }
    QS_LOG_INFO("Loaded additional config: {}", file.string());
    return true;
}

} // namespace qs
