#pragma once
// The command line's way of running one asynchronous transfer (qs::Uploader or qs::Downloader)
// to its end from the main thread: connect `finished` to a completion flag, start, wait.
//
// The flag is shared with the slot, so a `finished` that is still inside the flag when the
// waiter wakes never touches a destroyed object.
//
// Nobody may wait without a word: while the storage gives no sign of life (transfer/StorageWait.h)
// the command says on standard error, within seconds, which storage it waits for, and after
// ServiceWaitTimeout seconds of silence it gives up and ends the process with exit code 1.

#include "cli/CompletionFlag.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace qs::cli {

// Looks at the storage once; says it waits, or ends the process. `announced` keeps whether the
// waiting line was printed.
void watchStorage(bool& announced);

// Starts the transfer with `start` and returns once its `finished` came; then returns the
// transfer's error (null after success). An exception of `start` itself (the downloader resolves
// its object on the calling thread) reaches the caller, and nothing is waited for then.
template <typename Transfer>
std::exception_ptr runTransfer(const std::shared_ptr<Transfer>& transfer, const std::function<void()>& start) {
    auto flag = std::make_shared<CompletionFlag>();
    transfer->finished.connect([flag](const std::shared_ptr<Transfer>&) { flag->done(); });
    start();
    bool announced = false;
    while (!flag->waitFor(std::chrono::milliseconds(500))) {
        watchStorage(announced);
    }
    return transfer->error();
}

} // namespace qs::cli
