#pragma once
// Whether this process waits on a server that does not answer, for a run that must say what it
// waits for and give up after a bounded time (cloud/WaitWatch.h). The exchanges a run waits on
// are watched per server address: the requests to the cloud service and to the storage (S3
// requests and the downloads' fetches). A server gives a sign of life when it answers (any
// status) and while body bytes go to it or come from it. While an exchange with it is in flight,
// or after one failed without an answer until the next one is answered, or while the process
// waits for it to take a connection again (Client::testConnection), the server is waited on,
// silent since its last sign (or since the first exchange of the wait began).
//
// An address is the server's scheme, host and port only (qs::util::urlAddress): never a key, a
// bucket path or a credential.
//
// Threads: any; the requests' threads record, a watching thread asks.

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace qs::http {

class Client;

namespace exchange_watch {

// One exchange with the server of `url`, from its start to its end; answered() once a reply
// came. `server` names what the server is for a person: "the service", "the storage".
class Exchange {
public:
    Exchange(const std::string& url, std::string server);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void answered();
    // The server's machine refused the connection: an answer, except while a connection wait on
    // the server is under way, whose silence it does not break.
    void refused();
    // Body bytes went to the server or came from it.
    void alive();

private:
    std::string address_;
    bool answered_ = false;
};

// A wait for the server of `url` to take a TCP connection again (Client::testConnection): from
// construction to destruction the server is waited on, silent since its last sign, and its
// silence carries the last attempt's failure. `server` names it when no exchange named it yet.
class ConnectionWait {
public:
    ConnectionWait(const std::string& url, const std::string& server);
    ~ConnectionWait();
    ConnectionWait(const ConnectionWait&) = delete;
    ConnectionWait& operator=(const ConnectionWait&) = delete;

    // One attempt failed ("connect: Connection refused"); `refused` when the machine said no.
    void failed(const std::string& failure, bool refused);
    // A connection opened: a sign of life.
    void accepted();

private:
    std::string address_;
};

// client.execute() as one watched exchange with `server` (the client's progress calls are kept
// and count as signs of life). A refused connection counts as an answer: the server's machine
// said no at once, which is no silence to wait out (the caller's error names it).
void executeWatched(Client& client, const std::string& server);

// The failure is a connection the server's machine refused (or said it can't be reached).
bool wasRefused(const std::exception& failure);

struct Silence {
    // "the service at http://host:port".
    std::string name;
    std::string address;
    std::chrono::steady_clock::duration length{};
    // A connection wait is under way (ConnectionWait); then the last attempt's failure, if any,
    // and whether the machine refused it.
    bool connecting = false;
    std::string failure;
    bool refused = false;
};
// Every server waited on now.
std::vector<Silence> silences();

// Claims the saying of a wait on the server at `address`: true for the first caller since the
// server last answered, false once somebody said it (so a wait is said once, by whoever notices
// it first).
bool claimAnnouncement(const std::string& address);

} // namespace exchange_watch

} // namespace qs::http
