#pragma once
// One-shot completion event between the thread that finishes an asynchronous transfer (done)
// and the command waiting for it on the main thread (wait). wait returns whether done came
// before or after it began; the flag is never reset.

#include <condition_variable>
#include <mutex>

namespace qs {

class CompletionFlag {
public:
    CompletionFlag() = default;
    CompletionFlag(const CompletionFlag&) = delete;
    CompletionFlag& operator=(const CompletionFlag&) = delete;

    void done();
    void wait();

private:
    std::recursive_mutex mutex_;
    std::condition_variable_any condition_;
    bool done_ = false;
};

} // namespace qs
