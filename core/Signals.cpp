#include "core/Signals.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace qs {

// Defined in this order on purpose: they come to life in this order during static
// initialisation and are destroyed in reverse at normal exit.
boost::signals2::signal<void(std::string, std::string)> eventSignal;
boost::signals2::signal<void(std::string, const nlohmann::json&)> jsonEventSignal;
boost::signals2::signal<void(std::string, std::string, std::string)> errorEventSignal;

namespace {
boost::asio::io_context mainLoopContext;
}
boost::asio::io_context& ioContext = mainLoopContext;

boost::signals2::signal<void(JobStatus::JobStatus, JobStatus::JobStatus, JobSet&)> jobStatusSignal;
boost::signals2::signal<void(JobSetPtr, const CFSObject&, CFSObject::Event, std::string)> fileEventSignal;
boost::signals2::signal<void(JobSetPtr, const CFSObject&, bool)> fileFlagSignal;
boost::signals2::signal<void(JobSetPtr, CFSObject, std::string, logs::LogLevel)> jobErrorSignal;
boost::signals2::signal<void(bool)> applicationShutdownSignal;
boost::signals2::signal<void(const nlohmann::json&)> jsonOutputSignal;

} // namespace qs
