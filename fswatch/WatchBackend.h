#pragma once
// What a FileWatcher asks of its back end (native or polling): arm and disarm watches and report
// changes. A back end reports through the sink on its own thread and holds none of its locks
// while doing so, so a listener may add or remove watches.

#include "fswatch/WatchErrors.h"

#include <functional>
#include <memory>
#include <string>

namespace efsw {

// One watch as the back ends see it.
struct WatchEntry {
    WatchID id = 0;
    // The folder text with a trailing "/".
    std::string directory;
    bool recursive = false;
    bool followLinks = false;
    bool allowOutOfScopeLinks = false;
};

// One change to report.
struct WatchEvent {
    WatchID id = 0;
    std::string directory;
    std::string filename;
    Action action = Add;
    std::string oldFilename;
    // The watch's reports were lost (the other fields but id are empty).
    bool lost = false;
};

using EventSink = std::function<void(const WatchEvent&)>;

class WatchBackend {
public:
    virtual ~WatchBackend() = default;
    // Arms the watch; returns NoError or a refusal recorded with Errors::Log.
    virtual Errors::Error arm(const WatchEntry& entry) = 0;
    virtual void disarm(WatchID id) = 0;
    // False once the watched folder itself was deleted or moved away.
    virtual bool alive(WatchID id) const = 0;
    // Starts the reporting thread; later calls change nothing.
    virtual void start() = 0;
};

// The inotify back end; empty when inotify can't start.
std::unique_ptr<WatchBackend> makeNativeBackend(EventSink sink);

// "dir/" for "dir", "dir//" or "dir/"; "/" stays.
std::string withTrailingSlash(std::string directory);

// Whether the canonical target of a link inside a watch lies inside the watch's own tree.
bool linkInScope(const std::string& watchRoot, const std::string& target);

} // namespace efsw
