#pragma once
// Which servers this process waits on, for a run that must say what it waits for and give up
// after a bounded time (cloud/WaitWatch.h). The exchanges a run depends on are watched per server
// address: the requests to the cloud service and to the storage (S3 requests and the downloads'
// fetches, each attempt and each resumed round). Every exchange ends one of two ways:
//   - a good answer: a whole reply whose status is below 500, whatever the caller makes of it;
//   - a failure: a refused or reset connection, a time-out, too slow by the low-speed rule
//     (LowSpeedBytes over LowSpeedSeconds), a reply that can't be read, or a 5xx answer.
// A server is waited on from its first failure after its last good answer until its next good
// answer; a failed attempt of the wait for it to take a connection again
// (Client::testConnection) counts as a failure too, while a connection it takes is no answer. An
// exchange that is merely slow within its time limits is no failure: nobody waits on it yet.
//
// An address is the server's scheme, host and port only (qs::util::urlAddress): never a key, a
// bucket path or a credential. A reason never carries a library's source position or category.
//
// Threads: any; the requests' threads record, a watching thread asks.

#include "http/HttpMessage.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace qs::http {

class Client;

namespace exchange_watch {

// What went wrong with an exchange, as a verb phrase of the server a person reads: "refused
// connections", "reset the connection", "sent less than LowSpeedBytes (1024 bytes) in
// LowSpeedSeconds (60 s)", "did not answer within SocketTimeout (30 s)", ...
std::string failureReason(const std::exception& failure);
// "answered 500 Internal Server Error" (the status's usual reason when the reply gives none).
std::string failureReason(const reply& answer);
// A whole reply that still counts as a failure of its server: a 5xx status.
bool failedAnswer(const reply& answer);

// One exchange with the server of `url`; `server` names what the server is for a person: "the
// service", "the storage". Record how it ended with answered() or failed(); one that ends
// without either (the caller broke it off) changes nothing.
class Exchange {
public:
    Exchange(const std::string& url, std::string server);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // A whole reply came: good below 500, a failure from 500 on.
    void answered(const reply& answer);
    void failed(const std::exception& failure);

private:
    std::string address_;
    std::string server_;
};

// A wait for the server of `url` to take a TCP connection again (Client::testConnection).
// `server` names it when no exchange named it yet.
class ConnectionWait {
public:
    ConnectionWait(const std::string& url, const std::string& server);
    ConnectionWait(const ConnectionWait&) = delete;
    ConnectionWait& operator=(const ConnectionWait&) = delete;

    // One attempt failed.
    void failed(const std::exception& failure);

private:
    std::string address_;
    std::string server_;
};

// client.execute() with every attempt watched as an exchange with `server` (Client::watchedAs).
void executeWatched(Client& client, const std::string& server);

// The failure is a connection the server's machine refused (or said it can't be reached).
bool wasRefused(const std::exception& failure);

struct Wait {
    // "the service at http://host:port".
    std::string name;
    std::string address;
    // Since the first failure after the last good answer.
    std::chrono::steady_clock::duration length{};
    // The last failure's reason (failureReason).
    std::string reason;
};
// Every server waited on now.
std::vector<Wait> waits();
// Whether the server at `address` is waited on now.
bool waitedOn(const std::string& address);

// Claims the saying of a wait on the server at `address`: true for the first caller since the
// server last answered well, false once somebody said it (so a wait is said once, by whoever
// notices it first).
bool claimAnnouncement(const std::string& address);

// The wait on the server at `address` went to the log and the status as an error: its next good
// answer is logged ("... answers again") and clears the status (an empty "connection" event).
void reportedInStatus(const std::string& address);

} // namespace exchange_watch

} // namespace qs::http
