#pragma once
// The process-wide pool of HTTP connections, keyed by "host:port". A request acquires a free
// entry (one nobody else holds), reuses its connection when it is fresh enough or replaces it, and
// holds the entry until the request object goes, so one connection serves one request at a time.
// A kept connection is fresh enough while it was used within 60 s, has been idle for less than
// its idle limit (a server closes connections idle for longer than its own limit, which it may
// announce) and its peer has not closed it.
// At most connectionsPerHost entries stay per host; they are removed only by the collector, which
// also watches whether the network works.
//
// Threads: the pool list, every reference-count change and the collector run under one recursive
// mutex. The connection fields of an entry are written only by the thread holding it.
//
// Internal to the HTTP client.

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class BlockingTcpClient;

namespace qs::http {

// A connection used within this many seconds is reused.
inline constexpr int64_t connectionReuseSeconds = 60;
// How long a connection may stay idle and still be reused when its server announced no limit
// ("Keep-Alive: timeout=N"): below the few seconds after which common servers close idle
// connections.
inline constexpr std::chrono::milliseconds defaultIdleLimit{4000};
// Taken off an announced limit, so that the next request reaches the server before it closes.
inline constexpr std::chrono::milliseconds idleLimitMargin{1000};
// Entries kept per host and port. A request that finds them all held gets an entry of its own,
// dropped (and its connection closed) when the request lets it go.
inline constexpr size_t connectionsPerHost = 16;

struct TcpClientEntry {
    std::shared_ptr<BlockingTcpClient> client;
    // Seconds since 1970 on the engine clock (qs::currentTime).
    int64_t createdAt = 0;
    // 0 also means "do not reuse this connection".
    int64_t lastUsed = 0;
    int64_t useCount = 0;
    // Handles held on this entry; only under the pool mutex.
    int64_t refCount = 0;
    std::string key;
    // A step failed on this connection; cleared when a new connection replaces it.
    std::atomic<bool> broken{false};
    // Beyond the per-host bound: leaves the pool with its last handle.
    bool transient = false;
    // When the connection's last exchange ended (the engine's monotonic clock), and how long it
    // may stay idle after that and still be reused.
    std::chrono::steady_clock::time_point idleSince{};
    std::chrono::milliseconds idleLimit = defaultIdleLimit;

    // Marks the connection used at `time`; touch(0) marks it not reusable.
    void touch(int64_t time) {
        lastUsed = time;
        ++useCount;
    }
};

void intrusive_ptr_add_ref(TcpClientEntry* entry);
void intrusive_ptr_release(TcpClientEntry* entry);

using TcpClientEntryPtr = boost::intrusive_ptr<TcpClientEntry>;

// The earliest created free entry for host:port, or a new one (transient when the host already
// has connectionsPerHost entries). The first call starts the collector.
TcpClientEntryPtr acquireTcpClientEntry(const std::string& host, const std::string& port);

// One collector run: drops free entries idle for more than 60 s and reports a lost or regained
// network. Runs every 10 s from the first acquisition on; callable directly.
void gcOldSockets();

// Number of pooled entries; for diagnostics and tests.
size_t socketPoolSize();
// The collector's last verdict on whether the network works.
bool networkIsUp();

} // namespace qs::http
