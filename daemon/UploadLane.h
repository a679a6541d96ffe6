#pragma once
// A lane of bounded width for the uploads of a backup run that hold a worker for long (big
// files): at most `width` of the works handed to it run at once; the others wait, off the worker
// pool, and start in the order they came as places free up. So big files never take more than a
// fixed share of the run's workers, and small files keep the rest.
//
// A running work holds its place through the Place handed to its start: the place frees when it
// is released, or at the latest when the last holder lets it go (a task the worker pool dropped
// at the process's stop frees its place too). A start that reports it was refused (false) frees
// its place at once; the next waiting work is then tried.
//
// Ownership: always held by std::shared_ptr; a place holds its lane, and a waiting work is held
// by the lane until it starts or the lane goes. Threads: any; a start runs on the thread that
// handed the work over or on the thread that freed the place, never under the lane's lock.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qs {

class UploadLane : public std::enable_shared_from_this<UploadLane> {
public:
    class Place {
    public:
        explicit Place(std::shared_ptr<UploadLane> lane) : lane_(std::move(lane)) {}
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Frees the place (once; later calls do nothing) and starts the next waiting work.
        void release();

    private:
        friend class UploadLane;
        // Marks the place free without telling the lane; false when it was free already.
        bool drop() { return !released_.exchange(true); }

        const std::shared_ptr<UploadLane> lane_;
        std::atomic<bool> released_{false};
    };
    using PlacePtr = std::shared_ptr<Place>;
    // Starts the work (schedules it) with its place; false when it could not be started.
    using Start = std::function<bool(const PlacePtr&)>;

    // 0 means 1.
    static std::shared_ptr<UploadLane> create(size_t width);

    // Starts the work now when a place is free, else queues it behind the waiting ones.
    void submit(Start start);

    // Works running and waiting at this moment.
    size_t running() const;
    size_t waiting() const;

private:
    explicit UploadLane(size_t width) : width_(width == 0 ? 1 : width) {}

    // Starts the work in a place taken for it; a refused one hands the place to the next waiting
    // work, until one starts or none waits.
    void run(Start start);
    // The next waiting work, which takes over the freed place; empty when none waits (the place
    // is then given back).
    Start takeOverOrFree();

    const size_t width_;
    mutable std::mutex mutex_;
    size_t running_ = 0;
    std::deque<Start> waiting_;
};

// The width of the big-file lane of a run whose uploads share `workers` workers: a quarter of
// them, at least one.
size_t bigUploadLaneWidth(size_t workers);

} // namespace qs
