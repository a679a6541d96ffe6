#pragma once
// A lazy, single-pass range over values that a producer delivers in batches. The producer runs on
// the consumer's thread inside begin() and operator++, one call per batch; a call that delivers
// nothing ends the range. The producer keeps its own position between calls, calls the sink only
// during the call that received it, and reports failure by throwing (the exception passes out of
// begin() or operator++ unchanged; the batch it was delivering is dropped).
//
// Each iterator pages with its own copy of the producer and holds at most one batch. An iterator
// points into its own buffer: use it where it was made, do not copy it. One thread at a time.

#include <functional>
#include <list>
#include <optional>
#include <utility>

namespace qs {

template <typename T>
class GenRange {
public:
    using Sink = std::function<void(const T&)>;
    using Producer = std::function<void(const Sink&)>;

    class Iterator {
    public:
        Iterator() { reset(); }
        explicit Iterator(Producer producer) : producer_(std::move(producer)) { fill(); }
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;
        Iterator(Iterator&&) = delete;
        Iterator& operator=(Iterator&&) = delete;

        const T& operator*() const { return **position_; }
        const T* operator->() const { return &**position_; }
        bool operator!=(const Iterator& other) const { return position_ != other.position_; }
        bool operator==(const Iterator& other) const { return position_ == other.position_; }
        Iterator& operator++() {
            increment();
            return *this;
        }

        void reset() {
            buffer_.clear();
            position_.reset();
            producer_ = nullptr;
        }

    private:
        void increment() {
            if (++*position_ != buffer_.end()) {
                return;
            }
            buffer_.clear();
            position_.reset();
            if (producer_) {
                fill();
            }
        }

        void fill() {
            std::list<T> batch;
            producer_([&batch](const T& value) { batch.push_back(value); });
            buffer_ = std::move(batch);
            if (buffer_.empty()) {
                position_.reset();
            } else {
                position_ = buffer_.begin();
            }
        }

        std::list<T> buffer_;
        // Empty at the end; two end iterators compare equal.
        std::optional<typename std::list<T>::iterator> position_;
        Producer producer_;
    };

    explicit GenRange(Producer producer) : producer_(std::move(producer)) {}

    Iterator begin() const { return Iterator(producer_); }
    Iterator end() const { return Iterator(); }

private:
    Producer producer_;
};

} // namespace qs
