#pragma once
// A configuration document received from the service together with the job objects built from
// it: the base of the backup configuration (backup jobs) and the device configuration (restore
// and sync jobs). It owns the document, the recursive mutex that guards the document and every
// job's view into it, a snapshot of the document as last agreed with the service, and the
// reference count that keeps document and jobs alive.
//
// Ownership: configuration pointers and job pointers count on the same reference count (a job's
// add-ref and release are forwarded here by the job itself: addJobHolder / releaseJobHolder), so any
// pointer to a configuration or to one of its jobs keeps the whole document alive. The job list
// itself holds no count: a configuration that nobody points to any more is freed with its jobs.
// A job taken out of the list (removed or replaced by a merge, or deleted) is detached and kept
// until its own last holder lets go, then freed.
//
// Threads: every operation may be called from any thread; the derived classes hold the mutex
// around each operation on the document. The mutex is recursive: a merge may call job accessors
// that take it again.

#include "core/JobSet.h"
#include "utils/LogEntry.h"

#include <boost/assert.hpp>
#include <boost/intrusive_ptr.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs {

class JobConfiguration;

// What a configuration needs of the jobs it owns: to re-bind a job to its element when the
// element storage moved, and the job's own holder count, so that a job taken out of the list is
// freed once nobody holds it. Implemented by JobSetImpl.
class OwnedJob {
public:
    virtual ~OwnedJob() = default;
    // Points the job's settings at its element of the document (under the configuration's mutex).
    virtual void bindJson(nlohmann::json& element) = 0;
    virtual JobSet& jobSet() = 0;

    // Job pointers held anywhere; kept by addJobHolder / releaseJobHolder.
    mutable std::atomic<int64_t> holders{0};
};

// The holder counting of a job pointer (the job's addHolder / releaseHolder): the job's own count
// and its configuration's. A job that belongs to no configuration owns nothing. After the release,
// a job whose configuration already took it out of its list may be gone.
void addJobHolder(const OwnedJob& owned, JobConfiguration* configuration);
void releaseJobHolder(const OwnedJob& owned, const JobSet* job, JobConfiguration* configuration);

class JobConfiguration {
public:
    JobConfiguration(const JobConfiguration&) = delete;
    JobConfiguration& operator=(const JobConfiguration&) = delete;
    virtual ~JobConfiguration();

    // The document differs from its snapshot in what the derived configuration watches.
    virtual bool isConfigChanged() const = 0;

    // The new count.
    int64_t addRef();
    // Deletes the configuration when the last reference goes.
    void release();
    // "generation" of the document; 0 when missing or not an integer.
    int64_t generation() const;
    // Takes over "generation" of the document the service returned after an accepted update and
    // drops "defaultImplementation". Nothing happens when other is not an object; throws
    // nlohmann::json::exception when its "generation" is missing or not an integer.
    void updateGeneration(const nlohmann::json& other);
    void takeSnapshot();

    std::recursive_mutex& mutex() const { return mutex_; }
    // Callers hold mutex() while they use it.
    nlohmann::json& document() { return document_; }
    const nlohmann::json& document() const { return document_; }
    const nlohmann::json& snapshot() const { return snapshot_; }

    // A job of this configuration is no longer held by any pointer; frees it when it was taken
    // out of the list. Called by releaseJobHolder.
    void lastHolderGone(const JobSet* job);

protected:
    JobConfiguration() = default;

    // Takes a job out of service: it is freed now when nobody holds it, else with its last holder
    // (or with the configuration).
    void retire(std::unique_ptr<OwnedJob> job);

private:
    std::atomic<int64_t> refCount_{0};
    mutable std::recursive_mutex mutex_;
    nlohmann::json document_;
    nlohmann::json snapshot_;
    // Retired jobs still held somewhere. A leaf lock: nothing else is taken while it is held.
    std::mutex retiredMutex_;
    std::list<std::unique_ptr<OwnedJob>> retired_;
};

inline void intrusive_ptr_add_ref(JobConfiguration* configuration) {
    configuration->addRef();
}

inline void intrusive_ptr_release(JobConfiguration* configuration) {
    configuration->release();
}

// The rule sets of a configuration document's array; throws when its "generation" is missing or
// negative or the array is no array.
nlohmann::json checkedRuleSets(const nlohmann::json& document, const std::string& array);
// The error of rule set number index: "rule set {index} ("{name}"): {reason}".
std::runtime_error ruleSetError(const nlohmann::json& ruleSet, size_t index, const std::exception& reason);
// "{kind} configuration rejected: {reason}".
std::runtime_error configurationRejected(const char* kind, const std::exception& reason);

// A member of a configuration document that holds true (a boolean, nothing else).
bool flagIsTrue(const nlohmann::json& document, const char* key);

// What tells one kind of configuration from the other: data, not code.
struct JobKind {
    // The document's array of the service's rule sets ("backupRuleSets", "drss").
    const char* ruleSets;
    // The kind in errors: "{name} configuration rejected: ...".
    const char* name;
    // The job in log lines: "Added {word} job ...".
    const char* jobWord;
    // The member of a rule set that holds its job id ("jobId", "id").
    const char* idKey;
};

// The job list of a configuration, in document order per rule-set array, and what every kind
// does with it: load a document, tell whether it differs from the snapshot, merge a copy from the
// service, add and remove jobs. JobPtr is BackupSet::Ptr or DeviceSet::Ptr. Every job is bound to
// its own element of one array of the document; the helpers below keep that binding when elements
// are added, replaced or removed.
template <typename JobPtr>
class EnumerableJobConfiguration : public JobConfiguration {
public:
    using Job = typename JobPtr::element_type;

    ~EnumerableJobConfiguration() override { entries_.clear(); }

    // Replaces document, snapshot and jobs (see readJobs for a document that is refused).
    void loadJsonConfiguration(const nlohmann::json& config) {
        BOOST_ASSERT(config.is_object());
        nlohmann::json document = config;
        Entries built = readJobs(document, kind_.ruleSets, kind_.name,
                                 [this](nlohmann::json& element, Job*& raw) { return makeJob(element, raw); });
        prepareLoaded(document);
        std::lock_guard lock(mutex());
        replaceAll(std::move(document), std::move(built));
        // No job pointers here: while a constructor runs nobody holds the configuration yet, and
        // the release of a temporary pointer would free it.
        for (const Entry& entry : entries()) {
            arrived(*entry.job);
        }
        takeSnapshot();
    }

    // The default document, as the kind builds it, replaces document and jobs.
    virtual void loadDefaultConfiguration() = 0;

    bool isConfigChanged() const override {
        std::lock_guard lock(mutex());
        if (flagIsTrue(document(), "defaultImplementation")) {
            return true;
        }
        const nlohmann::json agreed = ruleSetsOf(snapshot());
        if (ruleSetsOf(document()).size() != agreed.size() || settingsChanged()) {
            return true;
        }
        for (const Entry& entry : entries()) {
            if (entry.job->isSyncJob()) {
                continue;
            }
            const std::string id = entry.job->jobId().str();
            for (const nlohmann::json& ruleSet : agreed) {
                if (ruleSetId(ruleSet) == id) {
                    if (entry.job->compareJson(ruleSet) == 0) {
                        return true;
                    }
                    break;
                }
            }
        }
        return false;
    }

    // A snapshot of the list, taken under the mutex.
    std::vector<JobPtr> jobs() const {
        std::lock_guard lock(mutex());
        std::vector<JobPtr> result;
        result.reserve(entries_.size());
        for (const Entry& entry : entries_) {
            result.emplace_back(entry.job);
        }
        return result;
    }

protected:
    // Makes the kind's job bound to element, and gives it as Job in raw.
    using MakeJob = std::unique_ptr<OwnedJob> (*)(JobConfiguration* owner, nlohmann::json& element, Job*& raw);

    // The MakeJob of a kind whose jobs are of class Impl (its JobSetImpl).
    template <typename Impl>
    static std::unique_ptr<OwnedJob> jobOf(JobConfiguration* owner, nlohmann::json& element, Job*& raw) {
        auto job = std::make_unique<Impl>(owner, element);
        raw = job.get();
        return job;
    }

    EnumerableJobConfiguration(JobKind kind, MakeJob makeJob) : kind_(kind), makeJob_(makeJob) {}

    // For the derived constructor (where the kind's hooks are in place): an object is loaded,
    // anything else gives the default document, taken as agreed with the service.
    void start(const nlohmann::json& config) {
        if (config.is_object()) {
            loadJsonConfiguration(config);
        } else {
            loadDefaultConfiguration();
            takeSnapshot();
        }
    }

    // A job was loaded, merged in or added, and knows whether it is due. Under the mutex.
    virtual void jobArrived(Job&) {}
    // A job is about to be removed or replaced; before it is detached.
    virtual void jobLeaving(Job&) {}
    // A loaded document before it replaces the current one.
    virtual void prepareLoaded(nlohmann::json&) {}
    // Members of the document outside the rule sets differ from the snapshot. Under the mutex.
    virtual bool settingsChanged() const { return false; }

    // The rule sets of a document; empty when it has none.
    nlohmann::json ruleSetsOf(const nlohmann::json& document) const {
        const auto it = document.find(kind_.ruleSets);
        return it == document.end() ? nlohmann::json::array() : *it;
    }

    std::string ruleSetId(const nlohmann::json& ruleSet) const {
        const auto it = ruleSet.is_object() ? ruleSet.find(kind_.idKey) : ruleSet.end();
        return ruleSet.is_object() && it != ruleSet.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

    // A job of the kind on element, appended to the array; the caller holds the mutex.
    Job* addRuleSet(const std::string& array, nlohmann::json element) {
        Job* raw = nullptr;
        std::unique_ptr<OwnedJob> job = makeJob(element, raw);
        appendJob(array, raw, std::move(job), std::move(element));
        arrived(*raw);
        return raw;
    }

    // Detaches the first job that matches and drops it and its rule set; false when none does.
    template <typename Match>
    bool removeFirstJob(Match&& match) {
        std::lock_guard lock(mutex());
        for (auto it = entries().begin(); it != entries().end(); ++it) {
            if (match(*it->job)) {
                it->job->detach();
                removeJob(it);
                return true;
            }
        }
        return false;
    }

    // Folds the jobs of a copy from the service into this one by job id: a job the copy lacks is
    // removed, one whose rule set differs is replaced, one renamed is renamed, and the copy's new
    // jobs are appended to the rule sets. The sync job stays. True when any of that happened. The
    // caller holds both mutexes.
    bool mergeJobs(const std::vector<JobPtr>& theirs) {
        bool changed = false;
        const auto findTheirs = [&theirs](const UUID& id) -> JobPtr {
            for (const JobPtr& job : theirs) {
                if (job->jobId() == id) {
                    return job;
                }
            }
            return nullptr;
        };
        for (auto it = entries().begin(); it != entries().end();) {
            Job* job = it->job;
            if (job->isSyncJob()) {
                ++it;
                continue;
            }
            const JobPtr match = findTheirs(job->jobId());
            if (!match) {
                QS_LOG_INFO("Removed {} job {}", kind_.jobWord, job->name());
                jobLeaving(*job);
                job->detach();
                it = removeJob(it);
                changed = true;
                continue;
            }
            const nlohmann::json matchJson = match->json();
            switch (job->compareJson(matchJson)) {
            case 0: {
                nlohmann::json element = matchJson;
                Job* raw = nullptr;
                std::unique_ptr<OwnedJob> replacement = makeJob(element, raw);
                jobLeaving(*job);
                job->detach();
                replaceJob(it, raw, std::move(replacement), std::move(element));
                QS_LOG_INFO("Updated {} job {}", kind_.jobWord, raw->name());
                arrived(*raw);
                changed = true;
                break;
            }
            case 1: {
                const std::string oldName = job->name();
                job->setName(match->name());
                QS_LOG_INFO("Updated {} job name {} -> {}", kind_.jobWord, oldName, match->name());
                changed = true;
                break;
            }
            default: break;
            }
            ++it;
        }
        for (const JobPtr& candidate : theirs) {
            const UUID id = candidate->jobId();
            const bool known = std::any_of(entries().begin(), entries().end(),
                                           [&id](const Entry& entry) { return entry.job->jobId() == id; });
            if (!known) {
                nlohmann::json element = candidate->json();
                Job* raw = nullptr;
                std::unique_ptr<OwnedJob> job = makeJob(element, raw);
                appendJob(kind_.ruleSets, raw, std::move(job), std::move(element));
                QS_LOG_INFO("Added {} job {}", kind_.jobWord, raw->name());
                arrived(*raw);
                changed = true;
            }
        }
        return changed;
    }

    struct Entry {
        Job* job = nullptr;
        std::unique_ptr<OwnedJob> owner;
        // The array of the document that holds the job's element.
        std::string array;
    };
    using Entries = std::list<Entry>;

    Entries& entries() { return entries_; }
    const Entries& entries() const { return entries_; }

    // Index of the entry's element in its array.
    size_t elementIndex(typename Entries::const_iterator it) const {
        size_t index = 0;
        for (auto i = entries_.begin(); i != it; ++i) {
            index += i->array == it->array ? 1 : 0;
        }
        return index;
    }

    // Appends a job built (by makeJob, raw its Job) on a private element and moves that element to
    // the end of the array. The caller holds the mutex.
    void appendJob(const std::string& array, Job* raw, std::unique_ptr<OwnedJob> job, nlohmann::json element) {
        document()[array].push_back(std::move(element));
        entries_.push_back(Entry{raw, std::move(job), array});
        rebind(array);
    }

    // Replaces the entry's job (already detached by the caller) by one built on a private element,
    // which takes the old element's place.
    void replaceJob(typename Entries::iterator it, Job* raw, std::unique_ptr<OwnedJob> job, nlohmann::json element) {
        document()[it->array][elementIndex(it)] = std::move(element);
        std::unique_ptr<OwnedJob> old = std::move(it->owner);
        it->job = raw;
        it->owner = std::move(job);
        rebind(it->array);
        retire(std::move(old));
    }

    // Removes the entry's job (already detached by the caller) and its element.
    typename Entries::iterator removeJob(typename Entries::iterator it) {
        const std::string array = it->array;
        nlohmann::json& elements = document()[array];
        elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(elementIndex(it)));
        std::unique_ptr<OwnedJob> old = std::move(it->owner);
        it = entries_.erase(it);
        rebind(array);
        retire(std::move(old));
        return it;
    }

    // Builds one job per rule set of the document's array and puts the elements as the jobs read
    // them back into the document. The document is refused whole ("{kind} configuration rejected:
    // ..."), and nothing is built, when its generation or any of its rule sets can't be read: a bad
    // document never replaces a good one.
    Entries readJobs(nlohmann::json& document, const std::string& array, const char* kind,
                     const std::function<std::unique_ptr<OwnedJob>(nlohmann::json&, Job*&)>& build) {
        Entries built;
        try {
            const nlohmann::json ruleSets = checkedRuleSets(document, array);
            nlohmann::json elements = nlohmann::json::array();
            for (size_t i = 0; i < ruleSets.size(); ++i) {
                try {
                    if (!ruleSets[i].is_object()) {
                        throw std::runtime_error("a rule set must be an object");
                    }
                    nlohmann::json element = ruleSets[i];
                    Job* raw = nullptr;
                    std::unique_ptr<OwnedJob> job = build(element, raw);
                    built.push_back(Entry{raw, std::move(job), array});
                    elements.push_back(std::move(element));
                } catch (const std::exception& e) {
                    throw ruleSetError(ruleSets[i], i, e);
                }
            }
            document[array] = std::move(elements);
        } catch (const std::exception& e) {
            throw configurationRejected(kind, e);
        }
        return built;
    }

    // Replaces document and list at once. The jobs of the old list are detached (a task that still
    // holds one keeps its settings) and retired; the new jobs are bound to the elements of the new
    // document, in order per array. The caller holds the mutex.
    void replaceAll(nlohmann::json newDocument, Entries newEntries) {
        for (Entry& entry : entries_) {
            entry.job->detach();
        }
        document() = std::move(newDocument);
        entries_.swap(newEntries);
        for (const std::string& array : arrays()) {
            rebind(array);
        }
        for (Entry& entry : newEntries) {
            retire(std::move(entry.owner));
        }
    }

    std::vector<std::string> arrays() const {
        std::vector<std::string> names;
        for (const Entry& entry : entries_) {
            if (std::find(names.begin(), names.end(), entry.array) == names.end()) {
                names.push_back(entry.array);
            }
        }
        return names;
    }

private:
    std::unique_ptr<OwnedJob> makeJob(nlohmann::json& element, Job*& raw) { return makeJob_(this, element, raw); }

    // Every arrival: whether the job is due, then what the kind adds.
    void arrived(Job& job) {
        job.isStartNeeded();
        jobArrived(job);
    }

    // Arrays keep their elements in a vector, so adding or removing one may move the others: each
    // job of the array is pointed at its element again, in order.
    void rebind(const std::string& array) {
        nlohmann::json& elements = document()[array];
        size_t index = 0;
        for (Entry& entry : entries_) {
            if (entry.array == array) {
                entry.owner->bindJson(elements.at(index++));
            }
        }
    }

    JobKind kind_;
    MakeJob makeJob_;
    Entries entries_;
};

} // namespace qs
