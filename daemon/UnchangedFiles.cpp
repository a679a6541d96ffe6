#include "daemon/UnchangedFiles.h"

#include <functional>
#include <string_view>

namespace qs {

namespace {

uint64_t pathDigest(Path_cref path) {
    return std::hash<std::string_view>{}(path.native());
}

} // namespace

void UnchangedFiles::mark(Path_cref path, const util::FileFacts& facts) {
    if (!facts.stamp.known()) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (marks_.size() < capacity_) {
        marks_[pathDigest(path)] = Mark{facts.stamp, facts.size, facts.lastWrite};
    }
}

bool UnchangedFiles::take(Path_cref path, const util::FileFacts& facts) {
    std::lock_guard lock(mutex_);
    const auto found = marks_.find(pathDigest(path));
    if (found == marks_.end()) {
        return false;
    }
    const Mark& marked = found->second;
    const bool same = facts.stamp.known() && marked.stamp == facts.stamp && marked.size == facts.size &&
                      marked.lastWrite == facts.lastWrite;
    marks_.erase(found);
    return same;
}

} // namespace qs
