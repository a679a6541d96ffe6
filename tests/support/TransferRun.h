#pragma once
// One run of an uploader or a downloader in a test: its `finished` turned into a promise the test
// waits on, the emissions counted, and the transfer let go of on the test's thread (header only).
//
// The job a test hands the transfer is the test's own object, not owned through its pointer: a
// worker's last hold on the transfer (and through it on the job) must end before the job goes,
// so the destructor waits until the test's pointer is the last one.

#include <atomic>
#include <exception>
#include <future>
#include <string>
#include <thread>

namespace qs::test {

template <typename Transfer>
struct TransferRun {
    std::promise<void> done;
    std::atomic<int> finishedCount{0};
    typename Transfer::Ptr transfer;

    explicit TransferRun(typename Transfer::Ptr created) : transfer(std::move(created)) {
        transfer->finished.connect([this](const typename Transfer::Ptr&) {
            if (++finishedCount == 1) {
                done.set_value();
            }
        });
    }
    ~TransferRun() {
        while (transfer.use_count() > 1) {
            std::this_thread::yield();
        }
    }
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    // Blocks until the first `finished`.
    void wait() { done.get_future().get(); }
    // The run's failure as text; empty after success.
    std::string errorText() const {
        const auto error = transfer->error();
        if (!error) {
            return {};
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "non-standard exception";
        }
    }
};

} // namespace qs::test
