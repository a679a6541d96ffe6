#pragma once
// The polling back end: every interval it takes a snapshot of each watched tree and reports the
// differences to the previous one. A name that vanished and a name that appeared in the same
// folder with the same file identity are one Moved event. Works on any file system; changes
// within one interval fold into one report.

#include "fswatch/WatchBackend.h"

#include <chrono>
#include <memory>

namespace efsw {

class PollingBackend : public WatchBackend {
public:
    PollingBackend(EventSink sink, std::chrono::milliseconds interval);
    ~PollingBackend() override;

    Errors::Error arm(const WatchEntry& entry) override;
    void disarm(WatchID id) override;
    bool alive(WatchID id) const override;
    void start() override;
    void setInterval(std::chrono::milliseconds interval);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace efsw
