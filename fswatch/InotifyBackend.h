#pragma once
// The native back end on inotify. A recursive watch holds one kernel watch per folder of its tree
// and arms new folders as they appear, reporting what they already hold. Kernel watches are
// shared between overlapping watches and released with the last of them. Moves are paired by
// their cookie; a move whose other half doesn't follow at once counts as a move into or out of
// the watched tree. When the kernel's queue overflowed, every watch is told that its reports were
// lost.

#include "fswatch/WatchBackend.h"

#include <functional>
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

    // Test seam: runs on the reporting thread of every native back end before each read of the
    // kernel's queue, so that a test can hold the reading while changes pile up. An empty
    // function takes it away. Any thread.
    static void setBeforeReadHook(std::function<void()> hook);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace efsw
