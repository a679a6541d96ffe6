#include "transfer/PreparedContent.h"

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

} // namespace

PreparedContent::PreparedContent(Path tmpDir, uint64_t memoryLimit)
    : tmpDir_(std::move(tmpDir)), memoryLimit_(memoryLimit) {}

PreparedContent::~PreparedContent() {
    file_.reset();
    if (!path_.empty()) {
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
    if (!file_ && size_ + static_cast<uint64_t>(n) > memoryLimit_) {
        spill();
    }
    if (file_) {
        file_->write(data, n);
        if (!*file_) {
            throw std::runtime_error(fmt::format("Can't write prepared content to {}", path_.string()));
        }
    } else {
        memory_.append(data, static_cast<size_t>(n));
    }
    size_ += static_cast<uint64_t>(n);
}

void PreparedContent::finish() {
    if (file_) {
        file_->flush();
        if (!*file_) {
            throw std::runtime_error(fmt::format("Can't write prepared content to {}", path_.string()));
        }
        file_->close();
    }
    finished_ = true;
}

void PreparedContent::spill() {
    boost::system::error_code ec;
    boost::filesystem::create_directories(tmpDir_, ec);
    path_ = tmpDir_ / ("upload-" + generateUuid().str() + ".prepared");
    file_ = std::make_unique<std::ofstream>(path_.string(), std::ios::binary | std::ios::trunc);
    if (!*file_) {
        throw std::runtime_error(fmt::format("Can't create prepared content file {}", path_.string()));
    }
    file_->write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
    std::string().swap(memory_);
}

std::unique_ptr<std::istream> PreparedContent::open() const {
    if (path_.empty()) {
        return std::make_unique<MemoryStream>(memory_.data(), memory_.size());
    }
    auto stream = std::make_unique<std::ifstream>(path_.string(), std::ios::binary);
    if (!*stream) {
        throw std::runtime_error(fmt::format("Can't open prepared content file {}", path_.string()));
    }
    return stream;
}

} // namespace qs
