#pragma once
// Whether this process is waiting on the storage (S3), for a command that must say what it waits
// for and give up after a bounded time. Every storage exchange is watched (the uploads' S3
// requests and the downloads' fetches alike): the storage gives a
// sign of life when it answers (any status) or takes body bytes. While an exchange is in flight,
// or after one failed without an answer until the next one is answered, the storage is waited on,
// silent since its last sign (or since the first exchange began, when there was none).
//
// The address is the storage's scheme, host and port only: never a key, a bucket path or a
// credential.
//
// Threads: any; the transfers' workers record, the command's thread asks.

#include <chrono>
#include <optional>
#include <string>

namespace qs::storage_wait {

// One exchange with the storage at `url` (its query and credentials are not kept), from its
// start to its end; answered() once a reply came.
class Exchange {
public:
    explicit Exchange(const std::string& url);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void answered();

private:
    bool answered_ = false;
};

// Body bytes went to the storage.
void alive();

struct Silence {
    std::string address;
    std::chrono::steady_clock::duration length{};
};
// Nothing while the storage is not waited on.
std::optional<Silence> silence();

} // namespace qs::storage_wait
