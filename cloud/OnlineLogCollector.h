#pragma once
// The online log: while the setting OnlineLog is on, the engine's log records are collected and
// sent to the device's log in the cloud in batches. The account service (qs::AccountInfo) owns
// one and offers it as submitLogEntiries.
//
// Collecting never blocks the logging threads: they only queue the records, and submit, on the
// main thread, takes them off the queue. Records of the network log levels are not collected.

#include "utils/PImpl.h"

#include <cstdint>

namespace qs {

class OnlineLogCollector {
public:
    // Starts collecting when OnlineLog is on.
    OnlineLogCollector();
    ~OnlineLogCollector();
    OnlineLogCollector(const OnlineLogCollector&) = delete;
    OnlineLogCollector& operator=(const OnlineLogCollector&) = delete;

    // Sends the records collected since the last call once the device id is known (not 0); a
    // batch that can't be sent is dropped. Then starts or stops collecting as OnlineLog now says.
    // Main thread only; never throws.
    void submit(uint64_t deviceId);

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
