/*
 * Forwards the reference counting of boost::intrusive_ptr to the job's own methods.
 */
#include "core/JobSet.h"

namespace qs {

void intrusive_ptr_add_ref(const JobSet* job) {
    job->addHolder();
}

void intrusive_ptr_release(const JobSet* job) {
    job->releaseHolder();
}

} // namespace qs
