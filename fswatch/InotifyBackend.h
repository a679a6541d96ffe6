#pragma once
// The native back end on inotify. A recursive watch holds one kernel watch per folder of its tree
// and arms new folders as they appear, reporting what they already hold. Kernel watches are
// shared between overlapping watches and released with the last of them. Moves are paired by
// their cookie; a move whose other half doesn't follow at once counts as a move into or out of
// the watched tree.

#include "fswatch/WatchBackend.h"

#include <memory>

namespace efsw {

class InotifyBackend : public WatchBackend {
public:
    // Throws std::system_error when inotify can't start.
    explicit InotifyBackend(EventSink sink);
    ~InotifyBackend() override;

    Errors::Error arm(const WatchEntry& entry) override;
    void disarm(WatchID id) override;
    bool alive(WatchID id) const override;
    void start() override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace efsw
