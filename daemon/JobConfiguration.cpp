#include "daemon/JobConfiguration.h"

#include "core/Signals.h"

namespace qs {

namespace {

// Job pointers count on their configuration: connected before main runs and never disconnected,
// so every job pointer of the process is counted.
const OwnedJob* ownedJobOf(const JobSet* job) {
    return dynamic_cast<const OwnedJob*>(job);
}

struct JobCountingSlots {
    JobCountingSlots() {
        jobSetAddRefSignal().connect([](const JobSet* job) {
            JobConfiguration* configuration = job ? job->configuration() : nullptr;
            if (!configuration) {
                return;
            }
            if (const OwnedJob* owned = ownedJobOf(job)) {
                owned->holders.fetch_add(1);
            }
            configuration->addRef();
        });
        jobSetReleaseSignal().connect([](const JobSet* job) {
            JobConfiguration* configuration = job ? job->configuration() : nullptr;
            if (!configuration) {
                return;
            }
            const OwnedJob* owned = ownedJobOf(job);
            if (owned && owned->holders.fetch_sub(1) == 1) {
                configuration->lastHolderGone(job);
            }
            configuration->release();
        });
    }
};

const JobCountingSlots onLoadModule;

} // namespace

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
    const nlohmann::json& value = other.at("generation");
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "generation must be an integer", &value);
    }
    std::lock_guard lock(mutex_);
    document_["generation"] = value.get<int64_t>();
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
    std::unique_ptr<OwnedJob> unheld;
    {
        std::lock_guard lock(retiredMutex_);
        if (job->holders.load() == 0) {
            unheld = std::move(job);
        } else {
            retired_.push_back(std::move(job));
        }
    }
}

void JobConfiguration::lastHolderGone(const JobSet* job) {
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

} // namespace qs
