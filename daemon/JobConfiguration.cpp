/*
 * Keeps a configuration document and its jobs alive by counting holders, and checks documents
 * before they are taken over. A job pointer counts twice, on its job and on the configuration: the
 * last count on a retired job frees that job, the last on the configuration deletes it with its
 * jobs. Retired jobs wait in retired_ until lastHolderGone finds them. The free functions at the
 * end check a document's frame and word the errors.
 */
#include "daemon/JobConfiguration.h"

#include "core/Signals.h"

#include <fmt/format.h>

namespace qs {

void addJobHolder(const OwnedJob& owned, JobConfiguration* configuration) {
    if (!configuration) {
        return;
    }
    owned.holders.fetch_add(1);
    configuration->addRef();
}

void releaseJobHolder(const OwnedJob& owned, const JobSet* job, JobConfiguration* configuration) {
    if (!configuration) {
        return;
    }
    // The job may go with its last holder: nothing of it is read after lastHolderGone.
    if (owned.holders.fetch_sub(1) == 1) {
        configuration->lastHolderGone(job);
    }
    // Comes last, because lastHolderGone runs on the configuration and this call may delete it.
    configuration->release();
}

JobConfiguration::~JobConfiguration() = default;

int64_t JobConfiguration::addRef() {
    return refCount_.fetch_add(1) + 1;
}

void JobConfiguration::release() {
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

int64_t JobConfiguration::generation() const {
    std::lock_guard lock(mutex_);
    const auto it = document_.is_object() ? document_.find("generation") : document_.end();
    if (it == document_.end() || !it->is_number_integer()) {
        return 0;
    }
    return it->get<int64_t>();
}

void JobConfiguration::updateGeneration(const nlohmann::json& other) {
    if (!other.is_object()) {
        return;
    }
    // Read and checked before anything is written, so a refused answer leaves the document as it
    // was.
    const nlohmann::json& value = other.at("generation");
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "generation must be an integer", &value);
    }
    std::lock_guard lock(mutex_);
    document_["generation"] = value.get<int64_t>();
    // While this flag is true, isConfigChanged reports a change whatever the rule sets say.
    document_.erase("defaultImplementation");
}

void JobConfiguration::takeSnapshot() {
    std::lock_guard lock(mutex_);
    snapshot_ = document_;
}

void JobConfiguration::retire(std::unique_ptr<OwnedJob> job) {
    if (!job) {
        return;
    }
    // Declared outside the locked block, so that a job nobody holds is destroyed after
    // retiredMutex_ is released.
    std::unique_ptr<OwnedJob> unheld;
    {
        std::lock_guard lock(retiredMutex_);
        // Tested under the lock that lastHolderGone also takes: if the last holder let go earlier,
        // the job is freed here; if later, lastHolderGone finds it in retired_.
        if (job->holders.load() == 0) {
            unheld = std::move(job);
        } else {
            retired_.push_back(std::move(job));
        }
    }
}

void JobConfiguration::lastHolderGone(const JobSet* job) {
    // Declared before the lock and so destroyed after it: the job's destructor runs without
    // retiredMutex_.
    std::unique_ptr<OwnedJob> gone;
    std::lock_guard lock(retiredMutex_);
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
        if (&(*it)->jobSet() == job && (*it)->holders.load() == 0) {
            gone = std::move(*it);
            retired_.erase(it);
            break;
        }
    }
}

bool flagIsTrue(const nlohmann::json& document, const char* key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json checkedRuleSets(const nlohmann::json& document, const std::string& array) {
    const auto generation = document.find("generation");
    if (generation == document.end() || !generation->is_number_integer() || generation->get<int64_t>() < 0) {
        throw std::runtime_error("\"generation\" is missing or no unsigned integer");
    }
    // A missing array counts as no rule sets; a member of another type is refused.
    nlohmann::json ruleSets = document.value(array, nlohmann::json::array());
    if (!ruleSets.is_array()) {
        throw std::runtime_error(fmt::format("\"{}\" is no array", array));
    }
    return ruleSets;
}

std::runtime_error ruleSetError(const nlohmann::json& ruleSet, size_t index, const std::exception& reason) {
    const auto name = ruleSet.is_object() ? ruleSet.find("name") : ruleSet.end();
    if (ruleSet.is_object() && name != ruleSet.end() && name->is_string()) {
        return std::runtime_error(
            fmt::format("rule set {} (\"{}\"): {}", index, name->get<std::string>(), reason.what()));
    }
    return std::runtime_error(fmt::format("rule set {}: {}", index, reason.what()));
}

std::runtime_error configurationRejected(const char* kind, const std::exception& reason) {
    return std::runtime_error(fmt::format("{} configuration rejected: {}", kind, reason.what()));
}

} // namespace qs
