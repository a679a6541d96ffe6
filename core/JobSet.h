#pragma once
// One job of the engine (a backup or a restore job) as the services below the job subsystem see
// it: its identity for log records and events, and its stop request. The job subsystem defines
// the real jobs; lower layers only hold them through boost::intrusive_ptr.
//
// A job has no reference counter of its own: copying or dropping a pointer emits
// qs::jobSetAddRefSignal / qs::jobSetReleaseSignal (core/Signals.h), whose slots the job subsystem
// connects to count the owning configuration. With no slot connected the pointer owns nothing.

#include <string>

namespace qs {

class JobSet {
public:
    virtual ~JobSet() = default;

    virtual std::string jobId() const = 0;
    virtual std::string name() const = 0;
    // Throws qs::thread_interrupted once somebody asked the job to stop.
    virtual void checkStopRequested() const = 0;
};

// Reference counting of job pointers; defined with the signals they emit.
void intrusive_ptr_add_ref(const JobSet* job);
void intrusive_ptr_release(const JobSet* job);

} // namespace qs
