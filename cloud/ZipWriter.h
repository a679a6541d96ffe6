#pragma once
// Writes one ZIP archive with libzip: entries are collected by the add calls and the archive file
// is written once, by close. A writer that is not closed discards what it collected and leaves no
// file behind (an older file of that name stays as it was).
//
// Entries are compressed (deflate) at the best level. An entry name already taken gets a counter
// before its extension ("engine (2).log"), since a ZIP holds one entry of a name. Every failure
// throws std::runtime_error with libzip's own reason, naming the file that was added or the
// archive that was written. One thread at a time.

#include "utils/PImpl.h"
#include "utils/Types.h"

#include <cstddef>
#include <string>

namespace qs {

class ZipWriter {
public:
    explicit ZipWriter(const Path& archive);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // libzip reads the file when the archive is closed: it must stay in place and unchanged until
    // then (pass a copy of a file that is still being written). A file that can't be opened now
    // is refused; the writer stays usable.
    void addFile(const Path& file, const std::string& entryName);
    // The writer keeps the bytes until the archive is closed.
    void addBytes(std::string bytes, const std::string& entryName);
    // How many entries were added.
    size_t size() const;

    // Writes the archive, replacing a file of that name. Without entries it is an empty ZIP (only
    // its end record), which libzip itself would not write. After a failure nothing is written.
    void close();

    class Impl;

private:
    PImpl<Impl> impl_;
};

} // namespace qs
