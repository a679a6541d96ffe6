#pragma once
// The backup configuration: the document in which the service keeps this device's backup jobs
// and its upload-throttling settings, with one BackupSet per rule set of "backupRuleSets" (and
// per rule set added locally to "detachedRuleSets", such as the sync folder's backup job). The
// engine holds one at a time, owned by the backup service; a copy fetched from the service is
// loaded into a second configuration and merged into the current one.
//
// Errors: loading a document that is no object throws qs::AssertError; a document without an
// unsigned "generation", or with a rule set that cannot be a job, throws std::runtime_error naming
// the rule set and the reason, and leaves the configuration as it was.
//
// Threads: every operation holds the configuration's mutex (see JobConfiguration).

#include "core/BackupSet.h"
#include "daemon/JobConfiguration.h"
#include "daemon/Throttle.h"

#include <boost/intrusive_ptr.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace qs {

class Setting;
// DefaultEncryptionKeyType: the encryption method of a document the engine creates.
extern Setting DefaultEncryptionKeyType;

class BackupConfiguration : public EnumerableJobConfiguration<BackupSet::Ptr> {
public:
    using Ptr = boost::intrusive_ptr<BackupConfiguration>;

    // What a merge changed, for the backup service to re-apply.
    struct MergeResult {
        // Jobs were added, replaced, renamed or removed.
        bool jobsChanged = false;
        // A pause or throttle member changed: the throttle settings must be applied again.
        bool throttleChanged = false;
        // "encryptionMethod" changed: the key type must be decided again.
        bool encryptionChanged = false;
        // Any top-level member taken over from the service's copy changed.
        bool settingsChanged = false;
    };

    // An object is loaded; anything else (null included) gives the default document.
    explicit BackupConfiguration(const nlohmann::json& backupConfig);
    static Ptr create(const nlohmann::json& backupConfig) { return Ptr(new BackupConfiguration(backupConfig)); }

    void loadDefaultConfiguration() override;
    // Folds a copy fetched from the service into this one: jobs by jobId (sync jobs stay), then
    // the top-level settings.
    MergeResult mergeConfiguration(const Ptr& other);
    // Appends a rule set built from a job description ("includePath" and "name" required) and
    // returns its job. Throws when the description lacks them; nothing is appended then.
    BackupSet::Ptr addJob(const nlohmann::json& description);
    // Detaches the job with that id and drops it and its rule set; false when there is none.
    bool removeJobById(const UUID& id);
    // One INFO line with the next start of an enabled scheduled job.
    void logNextStartTime(const BackupSet& job) const;
    // The body of the PUT: the document without local-only members.
    nlohmann::json toSubmitJson() const;
    // "settingsMap"[key] = value.
    void setSetting(string_cref key, const nlohmann::json& value);
    // "Personal", "None" or "System" (or the document's own text).
    std::string encryptionMethod() const;
    static std::string defaultEncryptionMethod(bool forceSystem);
    ThrottleSettings throttleSettings() const;

private:
    // A job id where the rule set had none, and the next start in the log.
    void jobArrived(Job& job) override;
    // A job that leaves the configuration, or changes in more than its name, is no longer watched.
    void jobLeaving(Job& job) override;
    // The locally added rule sets never come from the service.
    void prepareLoaded(nlohmann::json& document) override;
    // Host, encryption, pause and throttle members.
    bool settingsChanged() const override;
};

} // namespace qs
