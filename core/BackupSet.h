#pragma once
// A backup job: one rule set of the backup configuration. Beyond the job interface it carries the
// retention limits of its versions and archives, and gives the object model and the transfers
// access to the backup service's encryption choice and upload throttle.
//
// Implemented by the job subsystem; held as BackupSet::Ptr (see JobSet.h for the counting).
// Calls may come from any thread.

#include "core/JobSet.h"

#include <boost/intrusive_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qs {

// Which key enciphers new uploads.
enum EncryptionKeyType : int32_t { ServiceProvided = 0, Personal = 1, NoKey = 2 };

class BackupSet : public virtual JobSet {
public:
    using Ptr = boost::intrusive_ptr<BackupSet>;

    // Rule limits; -1 means no limit.
    // Days an archived copy is kept; 0: the cloud keeps no archived copies.
    virtual const int64_t& archivedMaxAge() const = 0;
    // Days a version is kept.
    virtual const int64_t& versionMaxAge() const = 0;
    // Versions kept per file.
    virtual const int64_t& maxVersionsNumber() const = 0;

    // Uploads are held by the throttle's pause.
    virtual bool isPaused() const = 0;
    virtual EncryptionKeyType encryptionKeyType() const = 0;
    virtual std::string encryptionAlgorithm() const = 0;
    // Accounts bytes just sent; may block the caller while this second's bandwidth is spent.
    virtual void throttleBytes(CfsSize bytes) = 0;
    // Runs an upload step on the worker pool when the throttle has a free slot; never blocks.
    virtual void postUpload(std::function<void()> step, std::optional<std::chrono::microseconds> delay) = 0;
};

} // namespace qs
