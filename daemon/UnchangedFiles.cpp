#include "daemon/UnchangedFiles.h"

#include <functional>
#include <string_view>
#include <utility>

namespace qs {

namespace {

uint64_t pathDigest(Path_cref path) {
    return std::hash<std::string_view>{}(path.native());
}

constexpr size_t firstSlots = 64;

} // namespace

size_t UnchangedFiles::home(uint64_t digest) const {
    // Fibonacci hashing: the digest's bits spread over the slot number.
    return static_cast<size_t>((digest * 0x9E3779B97F4A7C15ULL) >> shift_);
}

size_t UnchangedFiles::find(uint64_t digest) const {
    const size_t mask = slots_.size() - 1;
    size_t slot = home(digest);
    while (slots_[slot].stamp.known() && slots_[slot].digest != digest) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

void UnchangedFiles::remove(size_t slot) {
    // Each entry after the freed slot in the same run moves back into it unless that would put it
    // before its home; the run then ends at a free slot as if the entry had never been there.
    const size_t mask = slots_.size() - 1;
    size_t next = (slot + 1) & mask;
    while (slots_[next].stamp.known()) {
        const size_t distance = (next - home(slots_[next].digest)) & mask;
        if (((next - slot) & mask) <= distance) {
            slots_[slot] = slots_[next];
            slot = next;
        }
        next = (next + 1) & mask;
    }
    slots_[slot] = Slot{};
    --used_;
}

void UnchangedFiles::grow() {
    const size_t count = slots_.empty() ? firstSlots : slots_.size() * 2;
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(count));
    shift_ = 64;
    for (size_t rest = count; rest > 1; rest >>= 1) {
        --shift_;
    }
    for (const Slot& each : old) {
        if (each.stamp.known()) {
            slots_[find(each.digest)] = each;
        }
    }
}

void UnchangedFiles::mark(Path_cref path, const util::FileFacts& facts) {
    if (!facts.stamp.known()) {
        return;
    }
    const uint64_t digest = pathDigest(path);
    std::lock_guard lock(mutex_);
    if (used_ >= capacity_) {
        return;
    }
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
    }
    Slot& slot = slots_[find(digest)];
    if (!slot.stamp.known()) {
        ++used_;
    }
    slot = Slot{digest, facts.stamp, facts.size, facts.lastWrite};
}

bool UnchangedFiles::take(Path_cref path, const util::FileFacts& facts) {
    const uint64_t digest = pathDigest(path);
    std::lock_guard lock(mutex_);
    if (used_ == 0) {
        return false;
    }
    const size_t slot = find(digest);
    const Slot& marked = slots_[slot];
    if (!marked.stamp.known()) {
        return false;
    }
    const bool same = facts.stamp.known() && marked.stamp == facts.stamp && marked.size == facts.size &&
                      marked.lastWrite == facts.lastWrite;
    remove(slot);
    return same;
}

} // namespace qs
