/*
 * Collects content in a string and moves it to a newly created file once an append would pass the
 * memory limit. From then on appends go straight to the file, with size_ serving as the write
 * offset and as the length open() expects. Streams over a file share its ownership, but streams
 * over memory read memory_ in place, so they must not outlive this object or overlap with appends.
 */
#include "transfer/PreparedContent.h"

#include "utils/PositionalFile.h"
#include "utils/UUID.h"
#include "utils/Util.h"

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace qs {

namespace {

using MemoryStream = boost::iostreams::stream<boost::iostreams::array_source>;

// Reads the file from its start through the descriptor it was made with.
struct FileSource {
    using char_type = char;
    using category = boost::iostreams::source_tag;
    std::shared_ptr<util::PositionalFile> file;
    // Each stream has its own position, so several can read the same file independently.
    uint64_t position = 0;
    std::streamsize read(char* data, std::streamsize n) {
        const uint64_t got = file->readAt(data, static_cast<uint64_t>(n), position);
        position += got;
        // Boost.Iostreams takes -1 as the end of the data, so a read of 0 bytes becomes -1.
        return got == 0 ? -1 : static_cast<std::streamsize>(got);
    }
};

} // namespace

PreparedContent::PreparedContent(Path tmpDir, uint64_t memoryLimit)
    : tmpDir_(std::move(tmpDir)), memoryLimit_(memoryLimit) {}

PreparedContent::~PreparedContent() {
    // Removed only while the name still leads to this object's file: what stands there in its
    // place is not the engine's to remove.
    if (file_ && file_->isStillAt(path_.string())) {
        util::removeFile(path_);
    }
}

void PreparedContent::append(const char* data, std::streamsize n) {
    if (finished_) {
        throw std::runtime_error("Prepared content is already complete");
    }
    if (n <= 0) {
        return;
    }
    // Reaching the limit exactly still fits: with a limit of 100 and 90 bytes held, 10 more stay
    // in memory and 11 more spill.
    if (!file_ && size_ + static_cast<uint64_t>(n) > memoryLimit_) {
        spill();
    }
    if (file_) {
        try {
            file_->writeAt(data, static_cast<uint64_t>(n), size_);
        } catch (const std::exception& error) {
            throw std::runtime_error(fmt::format("Can't write prepared content to {}: {}", path_.string(), error.what()));
        }
    } else {
        memory_.append(data, static_cast<size_t>(n));
    }
    // Advanced only after the bytes are stored, so an append that throws leaves the size as it
    // was.
    size_ += static_cast<uint64_t>(n);
}

void PreparedContent::finish() {
    finished_ = true;
}

void PreparedContent::spill() {
    boost::system::error_code ec;
    // The error code is not examined: if the folder can't be used, creating the file below fails
    // and throws with its path.
    boost::filesystem::create_directories(tmpDir_, ec);
    const Path path = tmpDir_ / ("upload-" + generateUuid().str() + ".prepared");
    try {
        file_ = std::make_shared<util::PositionalFile>(path.string(), util::PositionalFile::Access::createNew);
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("Can't create prepared content file {}: {}", path.string(), error.what()));
    }
    // Set once the file is ours: the destructor removes only a file this object made.
    path_ = path;
    try {
        file_->writeAt(memory_.data(), memory_.size(), 0);
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("Can't write prepared content to {}: {}", path_.string(), error.what()));
    }
    // Swapping with an empty string gives the buffer back, which clear() need not do.
    std::string().swap(memory_);
}

std::unique_ptr<std::istream> PreparedContent::open() const {
    if (path_.empty()) {
        return std::make_unique<MemoryStream>(memory_.data(), memory_.size());
    }
    // Checked once for each open(), before any byte is read; later reads do not repeat it.
    if (!file_->isStillAt(path_.string()) || file_->size() != size_) {
        throw std::runtime_error(fmt::format("Prepared content file {} was changed or removed", path_.string()));
    }
    return std::make_unique<boost::iostreams::stream<FileSource>>(FileSource{file_});
}

} // namespace qs
