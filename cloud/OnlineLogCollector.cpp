#include "cloud/OnlineLogCollector.h"

#include "cloud/RestAccount.h"
#include "core/Setting.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include <memory>

namespace qs {

namespace {

Setting onlineLog{"OnlineLog", "off", "Continuous log submission"};

} // namespace

class OnlineLogCollector::Impl {
public:
    Impl() { connect(); }

    void connect();
    void collect(const LogEntry& entry);

    boost::signals2::scoped_connection connection;
    // Shared with the collector's connection, which tracks it: a record published while the
    // collector goes away never reaches a queue that is gone.
    std::shared_ptr<boost::asio::io_context> queue = std::make_shared<boost::asio::io_context>();
    nlohmann::json entries = nlohmann::json::array();
};

void OnlineLogCollector::Impl::connect() {
    if (!onlineLog.toBoolCached()) {
        connection.disconnect();
        return;
    }
    if (connection.connected()) {
        return;
    }
    logs::LogSignal::slot_type slot([this](const LogEntry& entry) { collect(entry); });
    connection = logs::logSignal.connect(slot.track_foreign(queue), boost::signals2::at_back);
}

// Runs on whichever thread logs: it only builds the entry and queues it, and never lets an
// exception reach the log statement.
void OnlineLogCollector::Impl::collect(const LogEntry& entry) {
    if (entry.level < logs::FATAL) {
        return; // network-log records
    }
    try {
        nlohmann::json extra = {{"fileName", entry.file != nullptr ? entry.file : ""},
                                {"line", entry.line},
                                {"functionName", util::functionNameFromContract(entry.function != nullptr ? entry.function : "")}};
        if (entry.extra) {
            entry.extra(extra);
        }
        nlohmann::json item = {{"timeStamp", toIsoString(currentTime())},
                               {"level", static_cast<uint32_t>(entry.level)},
                               {"message", entry.message},
                               {"extra", std::move(extra)}};
        boost::asio::post(*queue, [this, item = std::move(item)]() mutable { entries.push_back(std::move(item)); });
    } catch (...) {
    }
}

OnlineLogCollector::OnlineLogCollector() = default;

OnlineLogCollector::~OnlineLogCollector() = default;

void OnlineLogCollector::submit(uint64_t deviceId) {
    Impl& impl = *impl_;
    try {
        if (impl.connection.connected() && deviceId != 0) {
            impl.entries = nlohmann::json::array();
            impl.queue->restart();
            impl.queue->poll();
            if (!impl.entries.empty()) {
                try {
                    rest::postDevicesLogEntries(impl.entries);
                } catch (const std::exception&) {
                    QS_LOG_TRACE("Submit log entries failed");
                }
            }
            impl.entries = nlohmann::json::array();
        }
        impl.connect();
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Submit log entries failed: {}", e.what());
    }
}

} // namespace qs
