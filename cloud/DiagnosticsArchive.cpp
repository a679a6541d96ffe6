#include "cloud/DiagnosticsArchive.h"

#include "cloud/RestAccount.h"
#include "cloud/S3Error.h"
#include "cloud/ZipWriter.h"
#include "core/SecretMask.h"
#include "core/SettingsManager.h"
#include "http/Client.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/filesystem.hpp>
#include <boost/throw_exception.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qs {

namespace {

namespace fs = boost::filesystem;

// A free name for a file in TmpDir: four groups of four random hexadecimal digits, ".ucache".
Path uniqueTmpName(const Path& folder) {
    Path name = folder / fs::unique_path("%%%%-%%%%-%%%%-%%%%");
    name.replace_extension("ucache");
    return name;
}

// The copies of the log files live until the archive is written, which is when libzip reads them.
class LogCopies {
public:
    explicit LogCopies(Path folder) : folder_(std::move(folder)) {}
    ~LogCopies() {
        for (const Path& copy : copies_) {
            util::removeFile(copy);
        }
    }
    LogCopies(const LogCopies&) = delete;
    LogCopies& operator=(const LogCopies&) = delete;

    // A copy of the file taken at one moment; nothing when no copy can be made.
    std::optional<Path> take(const Path& file) {
        const Path copy = uniqueTmpName(folder_);
        boost::system::error_code error;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
        copies_.push_back(copy); // a half-written copy is removed as well
        if (error) {
            return std::nullopt;
        }
        return copy;
    }

private:
    Path folder_;
    std::vector<Path> copies_;
};

// A log file is still being written while it is packed: pack a copy, or the file's bytes read
// now when no copy can be made.
void addLogFile(ZipWriter& zip, LogCopies& copies, const Path& file) {
    try {
        if (!util::existsRegularFile(file)) {
            throw std::runtime_error("File not found");
        }
        const std::string name = file.filename().string();
        if (const std::optional<Path> copy = copies.take(file)) {
            zip.addFile(*copy, name);
            return;
        }
        std::optional<std::string> bytes = util::fileToString(file);
        if (!bytes) {
            throw std::runtime_error(fmt::format("Can't read {}", file));
        }
        zip.addBytes(std::move(*bytes), name);
    } catch (const std::exception& e) {
        QS_LOG_INFO("Add file {} to log archive failed: {}", file, e.what());
    }
}

void uploadArchiveToUrl(const std::string& path, const std::string& url, const std::string& contentType) {
    const http::reply response = http::Client::putFile(path, url, contentType, {});
    // An interim status that reaches here as the reply stored nothing either.
    if (response.status < 200 || response.status >= 300) {
        BOOST_THROW_EXCEPTION(amazons3client::S3Error(response, "S3 presigned URL upload"));
    }
}

} // namespace

class DiagnosticsArchive::Impl {
public:
    // Held while an archive is built, so that concurrent callers share it.
    std::mutex mutex;
    std::weak_ptr<Path> archive;
};

DiagnosticsArchive::DiagnosticsArchive() = default;

DiagnosticsArchive::~DiagnosticsArchive() = default;

std::shared_ptr<Path> DiagnosticsArchive::prepare() {
    std::lock_guard lock(impl_->mutex);
    if (auto held = impl_->archive.lock()) {
        return held;
    }
    const auto& settings = svc<SettingsManager>();
    const Path tmpDir = settings->getTmpDir(true);
    std::shared_ptr<Path> archive(new Path(uniqueTmpName(tmpDir)), [](Path* path) {
        util::removeFile(*path);
        delete path;
    });

    // Declared first, so that the copies outlive the writer that reads them.
    LogCopies copies(tmpDir);
    ZipWriter zip(*archive);
    const Path logDir = settings->getLogDir(false);
    if (settings->getBool("RichUI", false)) {
        for (fs::recursive_directory_iterator it(logDir), end; it != end; ++it) {
            addLogFile(zip, copies, it->path());
        }
    } else {
        const std::string applicationName = settings->getApplicationName();
        for (fs::directory_iterator it(logDir), end; it != end; ++it) {
            if (fs::is_regular_file(it->status()) &&
                it->path().filename().string().find(applicationName) != std::string::npos) {
                addLogFile(zip, copies, it->path());
            }
        }
    }
    // An archive without entries still uploads, so the service sees that there was nothing.
    zip.close();
    impl_->archive = archive;
    return archive;
}

void DiagnosticsArchive::submit() {
    // Transport errors may quote the storage address, whose query is a signature.
    const auto describe = [](const std::exception& e) { return logs::maskSecrets(e.what()); };
    try {
        const nlohmann::json reply = rest::postDevicesLog();
        if (!reply.is_object() || !reply.contains("zipUrl")) {
            QS_LOG_WARNING("Log files archive submit URL is empty");
            return;
        }
        const std::shared_ptr<Path> archive = prepare();
        QS_LOG_INFO("Uploading log files ...");
        const std::string url = reply.at("zipUrl").get<std::string>();
        for (int attempts = 3; attempts > 0; --attempts) {
            try {
                uploadArchiveToUrl(archive->string(), url, "application/zip");
                QS_LOG_INFO("Log files uploaded");
                break;
            } catch (const std::exception& e) {
                if (attempts == 1) {
                    QS_LOG_ERROR("Uploading log files failed due {}", describe(e));
                } else {
                    QS_LOG_ERROR("Uploading log files failed due {}. Timed try S3 connect up to {}sec", describe(e), 600);
                    http::Client::testConnection(url);
                    QS_LOG_TRACE("S3 connected");
                }
            }
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Uploading log files failed due {}", describe(e));
    }
}

} // namespace qs
