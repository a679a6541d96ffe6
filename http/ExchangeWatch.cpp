#include "http/ExchangeWatch.h"

#include "http/Client.h"
#include "utils/Clock.h"
#include "utils/StringUtil.h"

#include <boost/system/system_error.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace qs::http::exchange_watch {

namespace {

struct Server {
    std::string name;
    int inFlight = 0;
    // An exchange ended without an answer and none was answered since.
    bool unanswered = false;
    // The wait on it was said since it last answered.
    bool announced = false;
    std::chrono::steady_clock::time_point lastSign;
    // Connection waits under way, and the last failure of their attempts.
    int connecting = 0;
    std::string failure;
    bool refused = false;

    bool waitedOn() const { return inFlight > 0 || unanswered || connecting > 0; }
    void signOfLife() {
        unanswered = false;
        announced = false;
        failure.clear();
        refused = false;
        lastSign = clock().steadyNow();
    }
};

struct State {
    std::mutex mutex;
    std::map<std::string, Server> servers;
};

// Never destroyed: requests on other threads may still record while the process ends.
State& state() {
    static auto* instance = new State;
    return *instance;
}

} // namespace

Exchange::Exchange(const std::string& url, std::string server) : address_(util::urlAddress(url)) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address_];
    if (!entry.waitedOn()) {
        entry.lastSign = clock().steadyNow();
    }
    entry.name = std::move(server);
    ++entry.inFlight;
}

Exchange::~Exchange() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address_];
    --entry.inFlight;
    if (!answered_) {
        entry.unanswered = true;
    }
}

void Exchange::answered() {
    answered_ = true;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.servers[address_].signOfLife();
}

void Exchange::refused() {
    answered_ = true;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address_];
    if (entry.connecting == 0) {
        entry.signOfLife();
    }
}

void Exchange::alive() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.servers[address_].lastSign = clock().steadyNow();
}

ConnectionWait::ConnectionWait(const std::string& url, const std::string& server) : address_(util::urlAddress(url)) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address_];
    if (!entry.waitedOn()) {
        entry.lastSign = clock().steadyNow();
    }
    if (entry.name.empty()) {
        entry.name = server;
    }
    ++entry.connecting;
}

ConnectionWait::~ConnectionWait() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    --s.servers[address_].connecting;
}

void ConnectionWait::failed(const std::string& failure, bool refused) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address_];
    entry.failure = failure;
    entry.refused = refused;
}

void ConnectionWait::accepted() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.servers[address_].signOfLife();
}

void executeWatched(Client& client, const std::string& server) {
    Exchange watched(client.request.url, server);
    Client::Progress progress = client.onProgress;
    client.onProgress = [&watched, &progress](uint64_t total, uint64_t done, bool sending) {
        watched.alive();
        if (progress) {
            progress(total, done, sending);
        }
    };
    struct Restore {
        Client& client;
        Client::Progress& progress;
        ~Restore() { client.onProgress = std::move(progress); }
    } restore{client, progress};
    try {
        client.execute();
    } catch (const std::exception& failure) {
        if (wasRefused(failure)) {
            watched.refused();
        }
        throw;
    }
    watched.answered();
}

bool wasRefused(const std::exception& failure) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    if (system == nullptr) {
        return false;
    }
    const boost::system::error_code& code = system->code();
    return code == boost::system::errc::connection_refused || code == boost::system::errc::host_unreachable ||
           code == boost::system::errc::network_unreachable;
}

std::vector<Silence> silences() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const auto now = clock().steadyNow();
    std::vector<Silence> waited;
    for (const auto& [address, entry] : s.servers) {
        if (entry.waitedOn()) {
            waited.push_back({entry.name + " at " + address, address, now - entry.lastSign, entry.connecting > 0,
                              entry.failure, entry.refused});
        }
    }
    return waited;
}

bool claimAnnouncement(const std::string& address) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address];
    return !std::exchange(entry.announced, true);
}

} // namespace qs::http::exchange_watch
