#include "cloud/ZipWriter.h"

#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <fmt/format.h>
#include <zip.h>

#include <list>
#include <stdexcept>

namespace qs {

class ZipWriter::Impl {
public:
    explicit Impl(const Path& archivePath) : path(archivePath) {
        int code = 0;
        // Truncated: entries of an older file of this name would otherwise be kept.
        archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const std::string reason = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error(fmt::format("Can't open the ZIP archive {}: {}", path, reason));
        }
    }

    ~Impl() {
        if (archive != nullptr) {
            zip_discard(archive);
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Takes over the source: libzip frees it once it is added, this function when it is not.
    void add(zip_source_t* source, const std::string& entryName, const std::string& what) {
        const std::string name = freeName(entryName);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(fmt::format("Can't add {} to the ZIP archive {}: {}", what, path, zip_strerror(archive)));
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0) {
            throw std::runtime_error(fmt::format("Can't add {} to the ZIP archive {}: {}", what, path, zip_strerror(archive)));
        }
        ++entries;
    }

    std::string freeName(const std::string& wanted) const {
        std::string name = wanted;
        const Path asPath(wanted);
        for (int n = 2; zip_name_locate(archive, name.c_str(), 0) >= 0; ++n) {
            name = fmt::format("{} ({}){}", asPath.stem().string(), n, asPath.extension().string());
        }
        return name;
    }

    Path path;
    zip_t* archive = nullptr;
    std::list<std::string> buffers; // stable addresses for the buffer sources until close
    size_t entries = 0;
};

ZipWriter::ZipWriter(const Path& archive) : impl_(archive) {}

ZipWriter::~ZipWriter() = default;

void ZipWriter::addFile(const Path& file, const std::string& entryName) {
    zip_t* archive = impl_->archive;
    if (archive == nullptr) {
        throw std::logic_error("ZIP archive already closed");
    }
    zip_source_t* source = zip_source_file(archive, file.string().c_str(), 0, -1);
    if (source == nullptr) {
        throw std::runtime_error(fmt::format("Can't add {} to the ZIP archive {}: {}", file, impl_->path, zip_strerror(archive)));
    }
    // libzip opens the file only when it writes the archive, and then can't say which entry
    // failed: opening it once now names the file while the caller can still skip it.
    if (zip_source_open(source) != 0) {
        // The text is built in a copy: a source keeps the text it makes, and freeing the source
        // doesn't free that text.
        const zip_error_t* sourceError = zip_source_error(source);
        zip_error_t error;
        zip_error_init(&error);
        zip_error_set(&error, zip_error_code_zip(sourceError), zip_error_code_system(sourceError));
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        throw std::runtime_error(fmt::format("Can't add {} to the ZIP archive {}: {}", file, impl_->path, reason));
    }
    zip_source_close(source);
    if (!util::existsRegularFile(file)) {
        zip_source_free(source);
        throw std::runtime_error(fmt::format("Can't add {} to the ZIP archive {}: not a regular file", file, impl_->path));
    }
    impl_->add(source, entryName, fmt::format("{}", file));
}

void ZipWriter::addBytes(std::string bytes, const std::string& entryName) {
    zip_t* archive = impl_->archive;
    if (archive == nullptr) {
        throw std::logic_error("ZIP archive already closed");
    }
    const std::string& kept = impl_->buffers.emplace_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive, kept.data(), kept.size(), 0);
    if (source == nullptr) {
        impl_->buffers.pop_back();
        throw std::runtime_error(
            fmt::format("Can't add \"{}\" to the ZIP archive {}: {}", entryName, impl_->path, zip_strerror(archive)));
    }
    impl_->add(source, entryName, fmt::format("\"{}\"", entryName));
}

size_t ZipWriter::size() const {
    return impl_->entries;
}

void ZipWriter::close() {
    Impl& impl = *impl_;
    if (impl.archive == nullptr) {
        throw std::logic_error("ZIP archive already closed");
    }
    if (impl.entries == 0) {
        zip_discard(impl.archive);
        impl.archive = nullptr;
        std::string endRecord("PK\x05\x06", 4);
        endRecord.append(18, '\0');
        if (!util::stringTofile(endRecord, impl.path)) {
            throw std::runtime_error(fmt::format("Can't write the ZIP archive {}", impl.path));
        }
        return;
    }
    if (zip_close(impl.archive) != 0) {
        // The archive stays open after a failed close; the destructor discards it.
        throw std::runtime_error(fmt::format("Can't write the ZIP archive {}: {}", impl.path, zip_strerror(impl.archive)));
    }
    impl.archive = nullptr;
    impl.buffers.clear();
}

} // namespace qs
