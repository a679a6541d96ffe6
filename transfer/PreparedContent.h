#pragma once
// The bytes of one stage of an upload's content (compressed, or compressed and enciphered), kept
// so that the file is compressed once: the preparation passes write the stage into it, the next
// pass and the S3 write read it back. Up to memoryLimit bytes stay in memory; beyond that the
// whole content moves to a file in the temporary folder, removed when the object is destroyed.
// Memory therefore never holds more than memoryLimit bytes of one upload.
//
// The file is made new (O_CREAT | O_EXCL | O_NOFOLLOW, 0600) and used only through the descriptor
// it was made with: nothing put at its name later is read. open() refuses a file that is no longer
// at its name or no longer holds what was written (std::runtime_error "Prepared content file {}
// was changed or removed"), so that the upload ends with that error.
//
// Write everything first (append), then read (open, any number of times). One thread at a time.
// File errors throw std::runtime_error naming the file.

#include "utils/Types.h"

#include <boost/iostreams/categories.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace qs {

namespace util {
class PositionalFile;
}

class PreparedContent {
public:
    // Contents up to this size stay in memory.
    static constexpr uint64_t defaultMemoryLimit = 8ull * 1024 * 1024;

    // tmpDir: where a larger content goes (created when missing).
    PreparedContent(Path tmpDir, uint64_t memoryLimit = defaultMemoryLimit);
    ~PreparedContent();
    PreparedContent(const PreparedContent&) = delete;
    PreparedContent& operator=(const PreparedContent&) = delete;

    void append(const char* data, std::streamsize n);
    // Ends the writing; later appends fail.
    void finish();

    uint64_t size() const { return size_; }
    bool inMemory() const { return !file_; }
    // The file that holds the content; empty while it is in memory.
    const Path& filePath() const { return path_; }

    // A stream over the whole content, from its start.
    std::unique_ptr<std::istream> open() const;

    // A Boost.Iostreams sink writing into it (hand it by reference, boost::ref).
    struct Writer {
        using char_type = char;
        using category = boost::iostreams::sink_tag;
        PreparedContent* content;
        std::streamsize write(const char* data, std::streamsize n) {
            content->append(data, n);
            return n;
        }
    };

private:
    void spill();

    Path tmpDir_;
    uint64_t memoryLimit_;
    uint64_t size_ = 0;
    std::string memory_;
    Path path_;
    // Shared with the streams open() hands out.
    std::shared_ptr<util::PositionalFile> file_;
    bool finished_ = false;
};

} // namespace qs
