#include "http/TcpClientEntry.h"

#include "core/Scheduler.h"
#include "core/Signals.h"
#include "http/BlockingTcpClient.h"
#include "utils/LogEntry.h"
#include "utils/TimeUtil.h"

#include <forward_list>
#include <mutex>

namespace qs::http {

namespace {

std::recursive_mutex socketPoolMutex;
std::forward_list<TcpClientEntry> socketPool;
std::atomic<bool> networkUp{true};

constexpr std::chrono::seconds collectionInterval{10};

void scheduleNextCollection() {
    // The canceller is dropped: the cycle runs until the process ends.
    svc<Scheduler>()->schedule(ShTask(gcOldSockets).delay(collectionInterval));
}

} // namespace

void intrusive_ptr_add_ref(TcpClientEntry* entry) {
    std::lock_guard lock(socketPoolMutex);
    ++entry->refCount;
}

void intrusive_ptr_release(TcpClientEntry* entry) {
    std::lock_guard lock(socketPoolMutex);
    if (--entry->refCount == 0 && entry->transient) {
        socketPool.remove_if([entry](const TcpClientEntry& pooled) { return &pooled == entry; });
    }
}

TcpClientEntryPtr acquireTcpClientEntry(const std::string& host, const std::string& port) {
    static std::once_flag collectorStarted;
    std::call_once(collectorStarted, gcOldSockets);

    std::lock_guard lock(socketPoolMutex);
    const std::string key = host + ":" + port;
    TcpClientEntry* chosen = nullptr;
    size_t kept = 0;
    // New entries go to the front, so the last match is the earliest created.
    for (auto& entry : socketPool) {
        if (entry.key == key && !entry.transient) {
            ++kept;
            if (entry.refCount == 0) {
                chosen = &entry;
            }
        }
    }
    if (!chosen) {
        chosen = &socketPool.emplace_front();
        chosen->key = key;
        chosen->transient = kept >= connectionsPerHost;
    }
    return TcpClientEntryPtr(chosen);
}

void gcOldSockets() {
    std::lock_guard lock(socketPoolMutex);
    const int64_t now = currentTime();
    socketPool.remove_if([now](const TcpClientEntry& entry) {
        return entry.refCount == 0 && now - entry.lastUsed > connectionReuseSeconds;
    });

    // A held entry's connection may be replaced by its holder at this very moment, so it is not
    // looked into: a request under way whose steps have not failed counts as live.
    bool live = false;
    for (const auto& entry : socketPool) {
        if (entry.broken) {
            continue;
        }
        if (entry.refCount > 0 || (entry.client && !entry.client->remoteEndpointText().empty())) {
            live = true;
            break;
        }
    }
    if (live) {
        if (!networkUp.exchange(true)) {
            QS_LOG_TRACE("Re-established network connection");
            eventSignal("connection", "");
        }
    } else if (!socketPool.empty()) {
        if (networkUp.exchange(false)) {
            QS_LOG_INFO("Lost network connection");
            errorEventSignal("connection", "Lost network connection", "ERROR_CONNECTION");
        }
    }
    scheduleNextCollection();
}

size_t socketPoolSize() {
    std::lock_guard lock(socketPoolMutex);
    return static_cast<size_t>(std::distance(socketPool.begin(), socketPool.end()));
}

bool networkIsUp() {
    return networkUp.load();
}

} // namespace qs::http
