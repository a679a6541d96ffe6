#pragma once
// The process-wide signals through which modules tell each other about lifecycle events, job
// status changes, file events, job errors and the end of the process, and the main-loop I/O
// context through which other threads hand work to the main-loop thread.
//
// Slots run synchronously on the emitting thread, in connection order; an exception thrown by a
// slot ends the emission and reaches the emitter. Shutdown slots are grouped: group 0 for the
// engine and the command line, group 100 for the logger, ungrouped slots (at the back) last.

#include "core/CFSObject.h"
#include "utils/LogEntry.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qs {

class JobSet;
namespace JobStatus {
enum JobStatus : int;
}

// Reference counting of jobs: the job's own addHolder / releaseHolder (core/JobSet.h).
void intrusive_ptr_add_ref(const JobSet* job);
void intrusive_ptr_release(const JobSet* job);

using JobSetPtr = boost::intrusive_ptr<JobSet>;

// Success lifecycle event: source type, details.
extern boost::signals2::signal<void(std::string, std::string)> eventSignal;
// Success lifecycle event with data: source type, details.
extern boost::signals2::signal<void(std::string, const nlohmann::json&)> jsonEventSignal;
// Error lifecycle event: source type, error message, error key.
extern boost::signals2::signal<void(std::string, std::string, std::string)> errorEventSignal;
// Run by the main loop's "Heartbeat" handler; other threads only post to it.
extern boost::asio::io_context& ioContext;
// New status, previous status, the job.
extern boost::signals2::signal<void(JobStatus::JobStatus, JobStatus::JobStatus, JobSet&)> jobStatusSignal;
// Job, object, event, details.
extern boost::signals2::signal<void(JobSetPtr, const CFSObject&, CFSObject::Event, std::string)> fileEventSignal;
// Job, object removed locally, purged (true: deleted in the cloud; false: kept as archived copy).
extern boost::signals2::signal<void(JobSetPtr, const CFSObject&, bool)> fileFlagSignal;
// Job, object, the logged message, the level it was logged at.
extern boost::signals2::signal<void(JobSetPtr, CFSObject, std::string, logs::LogLevel)> jobErrorSignal;
// Crash is true when the process ends because of SIGILL, SIGFPE, SIGSEGV or SIGABRT.
extern boost::signals2::signal<void(bool)> applicationShutdownSignal;
// Documents for the command line's output.
extern boost::signals2::signal<void(const nlohmann::json&)> jsonOutputSignal;

// The signal of one object whose slots are all connected before the object starts its work and
// stay connected for its life (an uploader's `finished`, a sink's `bytesSent`). Slots run
// synchronously on the emitting thread, in connection order, and an exception thrown by a slot
// ends the emission and reaches the emitter, as with the process-wide signals; but a connection
// is no object of its own and is never undone, so an object made per file pays for its slots
// only (the first one is kept in place). Threads: emitting from several threads at once is
// safe; connecting is not while another thread emits or connects. The emitter keeps the object
// alive for the emission (an argument that owns it, as `finished` has).
template <typename Signature>
class SlotList;

template <typename... Args>
class SlotList<void(Args...)> {
public:
    using Slot = std::function<void(Args...)>;

    void connect(Slot slot) {
        if (count_++ == 0) {
            first_ = std::move(slot);
        } else {
            rest_.push_back(std::move(slot));
        }
    }

    bool empty() const { return count_ == 0; }

    void operator()(Args... args) const {
        if (count_ == 0) {
            return;
        }
        first_(args...);
        for (const Slot& slot : rest_) {
            slot(args...);
        }
    }

private:
    size_t count_ = 0;
    Slot first_;
    std::vector<Slot> rest_;
};

// Slot groups of applicationShutdownSignal.
constexpr int shutdownGroupEngine = 0;
constexpr int shutdownGroupLogger = 100;

} // namespace qs
