#include "daemon/FSMonitor.h"

// Placeholder: the monitor is being written; callers can already link against it.
namespace qs {

class FSMonitor::Impl {};

FSMonitor::FSMonitor() = default;

FSMonitor::~FSMonitor() = default;

void FSMonitor::addWatch(BackupSet::Ptr) {}

void FSMonitor::delWatch(BackupSet::Ptr) {}

void FSMonitor::reset() {}

void FSMonitor::refresh() {}

} // namespace qs
