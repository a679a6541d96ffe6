#include "daemon/UploadLane.h"

#include <algorithm>

namespace qs {

void UploadLane::Place::release() {
    if (drop()) {
        lane_->run(lane_->takeOverOrFree());
    }
}

std::shared_ptr<UploadLane> UploadLane::create(size_t width) {
    return std::shared_ptr<UploadLane>(new UploadLane(width));
}

void UploadLane::submit(Start start) {
    {
        std::lock_guard lock(mutex_);
        if (running_ >= width_) {
            waiting_.push_back(std::move(start));
            return;
        }
        ++running_;
    }
    run(std::move(start));
}

void UploadLane::run(Start start) {
    while (start) {
        auto place = std::make_shared<Place>(shared_from_this());
        bool started = false;
        try {
            started = start(place);
        } catch (...) {
            // The start reports its own failures; the place must not stay taken.
        }
        start = nullptr;
        if (started || !place->drop()) {
            // Started, or refused after the work already let its place go (and with it the
            // lane moved on).
            return;
        }
        start = takeOverOrFree();
    }
}

UploadLane::Start UploadLane::takeOverOrFree() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
        --running_;
        return nullptr;
    }
    Start next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
}

size_t UploadLane::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

size_t UploadLane::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

size_t bigUploadLaneWidth(size_t workers) {
    return std::max<size_t>(1, workers / 4);
}

} // namespace qs
