#pragma once
// A lazy, batched input range. The producer hands over the next batch, one sink call per element;
// a call that delivers nothing means the range is exhausted. Cloud folder listings deliver their
// children page by page through it, so a walk holds one page at a time.
//
// The first batch is fetched when the iterator is built, later ones only once the current batch
// is used up. An exception from the producer leaves the constructor or operator++ unchanged.
// Iterators are for the one thread running the walk; incrementing the end iterator is not allowed.

#include <cstddef>
#include <functional>
#include <iterator>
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
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        // The end iterator.
        Iterator() = default;

        explicit Iterator(Producer producer) : producer_(std::move(producer)) { fetch(); }

        // A copy gets its own buffer, so its position is re-pointed into it.
        Iterator(const Iterator& other) : buffer_(other.buffer_), producer_(other.producer_) {
            if (other.position_) {
                position_ = std::next(buffer_.cbegin(), std::distance(other.buffer_.cbegin(), *other.position_));
            }
        }
        Iterator& operator=(const Iterator& other) {
            if (this != &other) {
                Iterator copy(other);
                *this = std::move(copy);
            }
            return *this;
        }
        // Moving a list keeps its iterators valid.
        Iterator(Iterator&&) noexcept = default;
        Iterator& operator=(Iterator&&) noexcept = default;

        // Valid until the next increment.
        const T& operator*() const { return **position_; }
        const T* operator->() const { return &**position_; }

        Iterator& operator++() {
            increment();
            return *this;
        }
        void operator++(int) { increment(); }

        void increment() {
            ++*position_;
            if (*position_ == buffer_.end()) {
                fetch();
            }
        }

        // Any two end iterators are equal; an iterator on an element equals only itself.
        bool operator==(const Iterator& other) const {
            if (!position_ || !other.position_) {
                return !position_ && !other.position_;
            }
            return this == &other;
        }

    private:
        void fetch() {
            buffer_.clear();
            position_.reset();
            if (producer_) {
                producer_([this](const T& element) { buffer_.push_back(element); });
            }
            if (!buffer_.empty()) {
                position_ = buffer_.begin();
            }
        }

        std::list<T> buffer_;
        std::optional<typename std::list<T>::const_iterator> position_;
        Producer producer_;
    };

    GenRange() = default;
    explicit GenRange(Producer producer) : producer(std::move(producer)) {}

    // Each call starts from a copy of the producer, which carries on from its own state.
    Iterator begin() const { return Iterator(producer); }
    Iterator end() const { return Iterator(); }

    Producer producer;
};

} // namespace qs
