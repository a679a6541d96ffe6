#include "daemon/RealTimeReportSet.h"

#include <nlohmann/json.hpp>

// Placeholder bodies: the reports are being written; callers can already link against them.
namespace qs::report {

boost::signals2::signal<void(const nlohmann::json&)> jobReportSignal;

void prepareAndSendJobsCurrentActivity() {}

void sendJobReport(const JobSet::Ptr&) {}

void sendJobError(const JobSet::Ptr&, const CFSObject&, const std::string&, logs::LogLevel) {}

nlohmann::json getJobsReport() {
    return nlohmann::json::array();
}

void markJobsChanged() {}

void loadLatestReports() {}

nlohmann::json findLatestReport(const JobSet::Ptr&) {
    return nullptr;
}

} // namespace qs::report
