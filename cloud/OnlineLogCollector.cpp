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

// What the logging threads reach: the queue and the records it has handed over. The collector's
// slot and the tasks it queues hold it weakly, so a record published while the collector goes
// away finds nothing to add to.
struct CollectedRecords {
    boost::asio::io_context queue;
    nlohmann::json entries = nlohmann::json::array();

    void collect(const LogEntry& entry);
};

class OnlineLogCollector::Impl {
public:
    Impl() { connect(); }

    void connect();

    boost::signals2::scoped_connection connection;
    std::shared_ptr<CollectedRecords> records = std::make_shared<CollectedRecords>();
};

void OnlineLogCollector::Impl::connect() {
    if (!onlineLog.toBoolCached()) {
        connection.disconnect();
        return;
    }
    if (connection.connected()) {
        return;
    }
    logs::LogSignal::slot_type slot([weak = std::weak_ptr<CollectedRecords>(records)](const LogEntry& entry) {
        if (const auto alive = weak.lock()) {
            alive->collect(entry);
        }
    });
    connection = logs::logSignal.connect(slot, boost::signals2::at_back);
}

// Runs on whichever thread logs: it only builds the entry and queues it, and never lets an
// exception reach the log statement.
void CollectedRecords::collect(const LogEntry& entry) {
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
        // Run only by submit, through the owner of these records.
        boost::asio::post(queue, [this, item = std::move(item)]() mutable { entries.push_back(std::move(item)); });
    } catch (...) {
    }
}

OnlineLogCollector::OnlineLogCollector() = default;

OnlineLogCollector::~OnlineLogCollector() = default;

void OnlineLogCollector::submit(uint64_t deviceId) {
    Impl& impl = *impl_;
    try {
        if (impl.connection.connected() && deviceId != 0) {
            CollectedRecords& records = *impl.records;
            records.entries = nlohmann::json::array();
            records.queue.restart();
            records.queue.poll();
            if (!records.entries.empty()) {
                try {
                    rest::postDevicesLogEntries(records.entries);
                } catch (const std::exception&) {
                    QS_LOG_TRACE("Submit log entries failed");
                }
            }
            records.entries = nlohmann::json::array();
        }
        impl.connect();
    } catch (const std::exception& e) {
        QS_LOG_TRACE("Submit log entries failed: {}", e.what());
    }
}

} // namespace qs
