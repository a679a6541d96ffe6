#pragma once
// The command line's way of running one asynchronous transfer (qs::Uploader or qs::Downloader)
// to its end from the main thread: connect `finished` to a completion flag, start, wait.
//
// The flag is shared with the slot, so a `finished` that is still inside the flag when the
// waiter wakes never touches a destroyed object.
//
// Nobody waits without a word: the command's wait watch (cloud/WaitWatch.h) says which storage
// or service a transfer waits for and gives up after ServiceWaitTimeout.

#include "cli/CompletionFlag.h"

#include <exception>
#include <functional>
#include <memory>

namespace qs::cli {

// Starts the transfer with `start` and returns once its `finished` came; then returns the
// transfer's error (null after success). An exception of `start` itself (the downloader resolves
// its object on the calling thread) reaches the caller, and nothing is waited for then.
template <typename Transfer>
std::exception_ptr runTransfer(const std::shared_ptr<Transfer>& transfer, const std::function<void()>& start) {
    auto flag = std::make_shared<CompletionFlag>();
    transfer->finished.connect([flag](const std::shared_ptr<Transfer>&) { flag->done(); });
    start();
    flag->wait();
    return transfer->error();
}

} // namespace qs::cli
