#include "core/Log.h"

#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "utils/Clock.h"
#include "utils/ErrorInfo.h"
#include "utils/FileModes.h"
#include "utils/LzmaFilter.h"
#include "utils/PlatformUtil.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/make_shared.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <algorithm>
#include <vector>
#include <unordered_map>

namespace qs::logs {

boost::shared_ptr<Logger> defaultLogger;
std::atomic<bool> retryLogging{false};
std::atomic<bool> temporaryNetlog{false};

namespace {

Setting maxLogSizeSetting("MaxLogSize", 1, "Maximum log file size in MBytes", 1);

namespace fs = boost::filesystem;

// Past this size a log (or the network log) rotates into its archives.
constexpr uint64_t rotateSize = 10485760;
constexpr size_t memoryLogCapacity = 2097152;
constexpr std::streamsize copyBufferSize = 16384;
constexpr uint32_t archivePreset = 2;

std::mutex defaultLoggerMutex;
// The first network log a process creates starts with its "PID: " line; later ones do not.
std::atomic<bool> pidLineWritten{false};

// Sizes and types straight from the file system: the writer changes these files itself, so the
// metadata caches of qs::util could hand back what was true before its own last write.
uint64_t currentSize(Path_cref path) {
    boost::system::error_code error;
    const uint64_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

bool isRegularFile(Path_cref path) {
    boost::system::error_code error;
    return fs::is_regular_file(path, error);
}

// Size and type in one look (the size query fails for anything but a regular file): the log
// file is looked at before every line.
struct FileLook {
    uint64_t size = 0;
    bool regular = false;
};

FileLook lookAt(Path_cref path) {
    boost::system::error_code error;
    const uint64_t size = fs::file_size(path, error);
    return error ? FileLook{} : FileLook{size, true};
}

[[noreturn]] void throwFileError(const char* what, Path_cref path) {
    throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path));
}

std::string extensionOf(Path_cref path) {
    const std::string extension = path.extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

// "%Y-%m-%d %H:%M:%S.mmm" of the local time now plus the shift (the engine's clock without the
// service's offset, as the machine shows it), appended to out.
// The text of the second is kept per thread: records come many to a second, and the local time's
// conversion and formatting cost more than the rest of the line.
void appendTimeStamp(fmt::memory_buffer& out, int32_t shiftSeconds) {
    const auto now = clock().systemNow();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const time_t seconds = std::chrono::system_clock::to_time_t(now) + shiftSeconds;
    thread_local time_t lastSecond = 0;
    thread_local std::string lastText;
    if (lastText.empty() || seconds != lastSecond) {
        std::tm local{};
        ::localtime_r(&seconds, &local);
        lastText = fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
        lastSecond = seconds;
    }
    out.append(lastText);
    if (millis < 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", millis);
        return;
    }
    const char digits[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
    out.append(digits, digits + 4);
}

// " | LEVEL   | ": the level's name in seven columns between bars.
void appendLevel(fmt::memory_buffer& out, LogLevel level) {
    const std::string_view name = levelName(level);
    out.append(std::string_view(" | "));
    out.append(name);
    out.append(std::string_view("       ").substr(std::min<size_t>(name.size(), 7)));
    out.append(std::string_view(" | "));
}

std::string localTimeText(time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

// The network log's "Full" mode: read from the NetLog setting on the first network record of
// the process and kept.
bool netlogFullMode() {
    static const bool full = [] {
        try {
            return boost::algorithm::iequals(svc<SettingsManager>()->get("NetLog"), "Full");
        } catch (...) {
            return false;
        }
    }();
    return full;
}

// The network logs of earlier runs: STEM.netlog, STEM.netlog.xz, STEM.n.netlog.xz and
// STEM.nnn.netlog.xz.
void removeOldNetlogs(Path_cref logPath) {
    Path netlog = logPath;
    netlog.replace_extension("netlog");
    util::removeFile(netlog);
    Path legacy = netlog;
    util::removeFile(legacy.replace_extension("netlog.xz"));
    for (int n = 1;; ++n) {
        Path numbered = netlog;
        if (!util::removeFile(numbered.replace_extension(fmt::format("{}.netlog.xz", n)))) {
            break;
        }
    }
    for (int n = 1; util::removeFile(logFileName(netlog, "netlog", n)); ++n) {
    }
}

} // namespace

Path logFileName(Path_cref path, string_cref extension, int n) {
    Path archive = path;
    archive.replace_extension(fmt::format("{:03}.{}.xz", n, extension));
    return archive;
}

std::string fileStem(const char* file) {
    if (file == nullptr) {
        return {};
    }
    std::string name(file);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

namespace {

// A record's function and file are static texts of the program, so their short forms are worked
// out once per text and thread: every held-back trace record is formatted in full form, and the
// function name's clean-up is the dearest part of that.
template <typename Shorten>
const std::string& shortFormOf(std::unordered_map<const char*, std::string>& known, const char* text, Shorten shorten) {
    const auto found = known.find(text);
    if (found != known.end()) {
        return found->second;
    }
    return known.emplace(text, shorten(text)).first->second;
}

const std::string& shortFunctionName(const char* function) {
    thread_local std::unordered_map<const char*, std::string> known;
    return shortFormOf(known, function, [](const char* text) { return util::functionNameFromContract(text ? text : ""); });
}

const std::string& shortFileStem(const char* file) {
    thread_local std::unordered_map<const char*, std::string> known;
    return shortFormOf(known, file, [](const char* text) { return fileStem(text); });
}

// "function[stem:" of a record's source, from a small table of the thread's latest sources in
// front of the two look-ups above: a line in full form needs both, and most come from a few
// places.
const std::string& sourcePrefix(const char* function, const char* file) {
    struct Known {
        const char* function = nullptr;
        const char* file = nullptr;
        std::string prefix;
    };
    constexpr size_t slots = 64;
    thread_local std::array<Known, slots> latest;
    Known& known = latest[(reinterpret_cast<uintptr_t>(function) >> 4) % slots];
    if (known.prefix.empty() || known.function != function || known.file != file) {
        known.function = function;
        known.file = file;
        known.prefix.assign(shortFunctionName(function)).append("[").append(shortFileStem(file)).append(":");
    }
    return known.prefix;
}

// One line of the log, appended to out: "time | LEVEL   | message", in full form with the
// record's "function[stem:line] | " before the message.
void appendLine(fmt::memory_buffer& out, int32_t shiftSeconds, LogLevel level, bool fullForm, const char* function,
                const char* file, uint32_t line, std::string_view message) {
    appendTimeStamp(out, shiftSeconds);
    appendLevel(out, level);
    if (fullForm) {
        out.append(sourcePrefix(function, file));
        const fmt::format_int number(line);
        out.append(number.data(), number.data() + number.size());
        out.append(std::string_view("] | "));
    }
    out.append(message);
}

} // namespace

// The log file as one line's write needs it: opened, written with the line's end and closed,
// straight on the descriptor (a file stream's set-up costs more than the line).
class LineFile {
public:
    LineFile() = default;
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile() { close(); }

    void openForAppending(Path_cref path) { open(path, O_APPEND, "Can't append to"); }
    void openFromEmpty(Path_cref path) { open(path, O_TRUNC, "Can't create"); }

    // The lines, each ended by CR LF, in one write.
    void writeLines(const std::vector<const std::string*>& lines, Path_cref path) {
        std::string text;
        for (const std::string* line : lines) {
            text.append(*line).append("\r\n");
        }
        if (const int failure = util::writeAll(fd_, text.data(), text.size()); failure != 0) {
            errno = failure;
            throwFileError("Can't write", path);
        }
        if (!close()) {
            throwFileError("Can't write", path);
        }
    }

private:
    void open(Path_cref path, int mode, const char* what) {
        close();
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | mode;
        fd_ = ::open(path.c_str(), flags, 0666);
        if (fd_ < 0 && errno == ENOENT && path.has_parent_path()) {
            // The log's folder was removed while the process runs (by hand, by a clean-up of old
            // files): made again, under the process's private mask, so that the lines from here
            // on are not lost one after another until the next start.
            boost::system::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
            fd_ = ::open(path.c_str(), flags, 0666);
        }
        if (fd_ < 0) {
            throwFileError(what, path);
        }
    }
    bool close() {
        if (fd_ < 0) {
            return true;
        }
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

    int fd_ = -1;
};

// The held-back records: the latest `capacity` characters written into it, older ones overwritten.
class CharRing {
public:
    explicit CharRing(size_t capacity) : text_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

    void append(const char* data, size_t n) {
        if (n >= capacity_) {
            data += n - capacity_;
            n = capacity_;
            start_ = 0;
            size_ = 0;
        }
        const size_t end = (start_ + size_) % capacity_;
        const size_t first = std::min(n, capacity_ - end);
        std::memcpy(text_.get() + end, data, first);
        std::memcpy(text_.get(), data + first, n - first);
        size_ += n;
        if (size_ > capacity_) {
            start_ = (start_ + size_ - capacity_) % capacity_;
            size_ = capacity_;
        }
    }

    // The kept text from its first character after the first LF (the oldest line may have lost
    // its start); empty when there is no LF.
    std::string textAfterFirstLineEnd() const {
        std::string text;
        text.reserve(size_);
        const size_t first = std::min(size_, capacity_ - start_);
        text.append(text_.get() + start_, first);
        text.append(text_.get(), size_ - first);
        const size_t lineEnd = text.find('\n');
        text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
        return text;
    }

private:
    std::unique_ptr<char[]> text_;
    size_t capacity_;
    size_t start_ = 0;
    size_t size_ = 0;
};

// One piece of the writer thread's work. Lines and network records, nearly all of it, carry
// only their text (no callable to allocate); the rare rest is a call.
struct WriterTask {
    enum class Kind : uint8_t { Line, NetRecord, Call };

    Kind kind = Kind::Call;
    LogLevel level = static_cast<LogLevel>(0);
    std::string text;
    std::function<void()> call;
};

// While lines keep coming, the writer thread takes them in batches: after each batch it pauses
// this long (or until this many tasks wait, or someone waits on the queue) instead of being
// woken for every line. A line that comes after a quiet spell wakes it at once.
constexpr auto gatherPause = std::chrono::milliseconds(10);
constexpr size_t gatherEnough = 256;

// Everything the writer thread touches. The thread holds its own reference, so the state
// outlives a logger that happens to be destroyed on the writer thread itself (a record the
// writer published being the last user of the logger).
struct Writer {
    explicit Writer(LoggerConfig initial) : config(std::move(initial)) {
        config.maxLogSize <<= 20;
        level = config.level;
        timeShift = config.timeShift;
    }

    // Only the writer thread changes config; others read the path under pathMutex.
    LoggerConfig config;
    std::mutex pathMutex;
    bool openErrorReported = false;
    // The lines lost since the last one that reached the file, the time of the first of them and
    // why it was lost: the next line that gets in is preceded by a line that says so, so a gap in
    // the log is never silent.
    uint64_t linesLost = 0;
    std::string lossStartedAt;
    std::string lossReason;
    // An existing log written wider (by hand, by an older version) is narrowed at the first write.
    bool logNarrowed = false;

    // The queue from the publishing threads to the writer thread.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::vector<WriterTask> queue;
    // The writer thread sleeps without a deadline: the next task must wake it.
    bool idle = false;
    // Someone waits for the queue to be written (or it is long): no pause.
    bool hurry = false;
    // The logger is being destroyed: the writer ends once the queue is empty.
    bool closing = false;

    // Held-back records go into the ring on the publishing thread, under this lock: a task per
    // record would wake the writer thread for every trace record, which costs far more than
    // the copy (the engine holds back several records for every file it uploads).
    std::mutex memoryMutex;
    std::unique_ptr<CharRing> memoryLog;

    // What publishing threads read of the configuration.
    std::atomic<uint32_t> level;
    std::atomic<int32_t> timeShift;

    std::mutex finishedMutex;
    std::condition_variable finishedChanged;
    bool finished = false;

    // Queues a task in publishing order; `urgent`: the caller waits for it to be done.
    void push(WriterTask task, bool urgent = false) {
        bool wake = false;
        {
            std::lock_guard lock(queueMutex);
            queue.push_back(std::move(task));
            if (urgent || queue.size() >= gatherEnough) {
                hurry = true;
                wake = true;
            }
            wake = wake || idle;
        }
        if (wake) {
            queueChanged.notify_one();
        }
    }

    void close() {
        {
            std::lock_guard lock(queueMutex);
            closing = true;
        }
        queueChanged.notify_one();
    }

    void run() {
        platform::setCurrentThreadName("log_writer");
        std::vector<WriterTask> batch;
        std::unique_lock lock(queueMutex);
        while (true) {
            if (queue.empty()) {
                if (closing) {
                    break;
                }
                idle = true;
                queueChanged.wait(lock, [this] { return !queue.empty() || closing; });
                idle = false;
                continue;
            }
            batch.swap(queue);
            hurry = false;
            lock.unlock();
            // Lines that follow each other go to the file together.
            std::vector<const std::string*> lines;
            for (WriterTask& task : batch) {
                if (task.kind == WriterTask::Kind::Line) {
                    lines.push_back(&task.text);
                    continue;
                }
                writeLinesNoThrow(lines);
                perform(task);
            }
            writeLinesNoThrow(lines);
            batch.clear();
            lock.lock();
            if (!closing && !hurry && queue.size() < gatherEnough) {
                queueChanged.wait_for(lock, gatherPause, [this] { return closing || hurry || queue.size() >= gatherEnough; });
            }
        }
        lock.unlock();
        std::lock_guard finishedLock(finishedMutex);
        finished = true;
        finishedChanged.notify_all();
    }

    void perform(WriterTask& task) {
        try {
            switch (task.kind) {
            case WriterTask::Kind::Line:
                writeToFile({&task.text});
                break;
            case WriterTask::Kind::NetRecord:
                writeToNetFile(task.text, task.level);
                break;
            case WriterTask::Kind::Call:
                task.call();
                break;
            }
        } catch (...) {
            // Tasks handle their own failures; anything else must not end the writer.
        }
    }

    void waitFinished() {
        std::unique_lock lock(finishedMutex);
        finishedChanged.wait(lock, [this] { return finished; });
    }

    Path logPath() {
        std::lock_guard lock(pathMutex);
        return Path(config.path);
    }

    void applyConfig(LoggerConfig replacement) {
        replacement.maxLogSize <<= 20;
        {
            std::lock_guard lock(pathMutex);
            config = std::move(replacement);
        }
        level = config.level;
        timeShift = config.timeShift;
    }

    void writeLinesNoThrow(std::vector<const std::string*>& lines) {
        try {
            writeToFile(lines);
        } catch (...) {
            // Lines handle their own failures; anything else must not end the writer.
        }
        lines.clear();
    }

    // The lines in as few writes as their checks allow. Before the first line of each write the
    // file is looked at, and rotated or truncated when past its limit; a write ends before a line
    // that would have found the file past the limit. So the file grows and turns over as with a
    // look before every line, at one look, open and write for many.
    void writeToFile(const std::vector<const std::string*>& lines) {
        const Path path(config.path);
        const uint64_t limit = config.rotate ? rotateSize : config.maxLogSize;
        size_t next = 0;
        while (next < lines.size()) {
            const size_t first = next;
            try {
                bool truncate = false;
                FileLook look = lookAt(path);
                if (config.rotate) {
                    if (look.size > rotateSize) {
                        rotate(path);
                        look = lookAt(path);
                    }
                } else if (look.size > config.maxLogSize) {
                    truncate = true;
                }
                LineFile file;
                uint64_t size = look.size;
                if (truncate || !look.regular) {
                    file.openFromEmpty(path);
                    size = 0;
                } else {
                    try {
                        if (!logNarrowed) {
                            util::narrowToOwner(path);
                            logNarrowed = true;
                        }
                        file.openForAppending(path);
                    } catch (...) {
                        std::cerr << "Can't append log file " << config.path << " : " << currentExceptionInfo()
                                  << ". Truncating..." << std::endl;
                        file.openFromEmpty(path);
                        size = 0;
                    }
                }
                std::vector<const std::string*> written;
                std::string gap;
                if (linesLost != 0) {
                    gap = gapLine();
                    written.push_back(&gap);
                    size += gap.size() + 2;
                }
                do {
                    written.push_back(lines[next]);
                    size += lines[next]->size() + 2;
                    ++next;
                } while (next < lines.size() && size <= limit);
                file.writeLines(written, path);
                linesLost = 0;
                openErrorReported = false;
            } catch (...) {
                // A failure before the write costs its first line; the next line tries again.
                next = std::max(next, first + 1);
                if (linesLost == 0) {
                    lossStartedAt = lines[first]->substr(0, lines[first]->find(" | "));
                    lossReason = currentExceptionInfo();
                }
                linesLost += next - first;
                if (!openErrorReported) {
                    std::cerr << "Can't open log file " << config.path << " : " << currentExceptionInfo() << std::endl;
                    std::cerr << "Last message: " << *lines[first] << std::endl;
                    openErrorReported = true;
                }
            }
        }
        // On standard error in every mode: standard output holds only what a command prints itself
        // (a listing, JSON a script parses, the lines the supervisor reads from its engine). Each
        // line and its line feed go out in one write: the supervisor reads both streams of its
        // engine through one pipe, where a "PORT=" line must not land inside a log line.
        // A name in a line reaches the terminal escaped (util::shownLogText): it can neither act on
        // the terminal nor turn the line around.
        if (config.verbose) {
            for (const std::string* line : lines) {
                std::cerr << (util::shownLogText(*line) + '\n') << std::flush;
            }
        }
    }

    // Says how many lines the log lost, from when and why; in the form of the lines around it.
    std::string gapLine() const {
        const std::string message = fmt::format("{} log line{} lost from {} on: {}", linesLost, linesLost == 1 ? " was" : "s were",
                                                lossStartedAt, lossReason);
        fmt::memory_buffer line;
        appendLine(line, config.timeShift, WARNING, config.level >= TRACE, __PRETTY_FUNCTION__, __FILE__, __LINE__, message);
        return fmt::to_string(line);
    }

    static void openFromEmpty(std::ofstream& file, Path_cref path) {
        file.clear();
        file.open(path.native(), std::ios::binary | std::ios::trunc);
        if (!file) {
            throwFileError("Can't create", path);
        }
    }

    // Compresses the file into its first archive once it is past 10 MiB. The shift of the
    // archives throws; compression and truncation failures are reported here and leave the file
    // to be tried again with the next line.
    bool rotate(Path_cref file) {
        if (currentSize(file) <= rotateSize) {
            return false;
        }
        const std::string extension = extensionOf(file);
        const Path firstArchive = logFileName(file, extension, 1);
        if (isRegularFile(firstArchive) && currentSize(firstArchive) > rotateSize) {
            shiftArchives(file, extension);
        }
        const uint64_t archiveSizeBefore = currentSize(firstArchive);
        try {
            appendCompressed(file, firstArchive);
        } catch (const std::exception& error) {
            // A half-written stream would make every later stream of the archive unreadable.
            boost::system::error_code ignored;
            if (isRegularFile(firstArchive)) {
                fs::resize_file(firstArchive, archiveSizeBefore, ignored);
            }
            std::cerr << fmt::format("{}", file) << " rotate error: " << error.what() << std::endl;
            return false;
        }
        try {
            std::ofstream truncated;
            openFromEmpty(truncated, file);
        } catch (const std::exception& error) {
            std::cerr << fmt::format("{}", file) << " rotate error: " << error.what() << std::endl;
            return false;
        }
        return true;
    }

    // Archive n-1 becomes n, ..., 1 becomes 2, where n is the first free number.
    static void shiftArchives(Path_cref file, string_cref extension) {
        int free = 1;
        while (fs::exists(logFileName(file, extension, free))) {
            ++free;
        }
        for (int n = free; n > 1; --n) {
            util::moveFile(logFileName(file, extension, n - 1), logFileName(file, extension, n));
        }
    }

    static void appendCompressed(Path_cref file, Path_cref archive) {
        boost::iostreams::file_descriptor_source source(file.native(), std::ios::binary);
        std::ofstream target(archive.native(), std::ios::binary | std::ios::app);
        if (!target) {
            throwFileError("Can't open archive", archive);
        }
        {
            boost::iostreams::filtering_ostream compressed;
            compressed.push(iostreams::lzma_compressor(iostreams::lzma_params(archivePreset, true), copyBufferSize));
            compressed.push(target);
            boost::iostreams::copy(source, compressed, copyBufferSize);
            if (!compressed) {
                throw std::runtime_error(fmt::format("Can't compress {} into {}", file, archive));
            }
        }
        target.close();
        if (!target) {
            throwFileError("Can't write archive", archive);
        }
    }

    void writeToNetFile(const std::string& text, LogLevel recordLevel) {
        try {
            Path netlog(config.path);
            netlog.replace_extension("netlog");
            const bool capped = !netlogFullMode() && !temporaryNetlog;
            if (capped && isRegularFile(logFileName(netlog, "netlog", 1))) {
                // One archive of the first 10 MiB is kept; afterwards the log restarts empty.
                if (currentSize(netlog) > rotateSize) {
                    util::removeFile(netlog);
                    QS_LOG_TRACE("Netlog rotated");
                }
            } else if (rotate(netlog)) {
                QS_LOG_TRACE("Netlog rotated");
            }
            std::ofstream file;
            if (fs::exists(netlog)) {
                util::narrowToOwner(netlog);
                file.open(netlog.native(), std::ios::binary | std::ios::app);
            } else {
                file.open(netlog.native(), std::ios::binary | std::ios::trunc);
                if (file && !pidLineWritten.exchange(true)) {
                    file << "PID: " << platform::currentProcessId() << "\n";
                }
            }
            if (!file) {
                throwFileError("Can't open", netlog);
            }
            file << fmt::format("---------- [{} at {}] ----------\n", recordLevel == NETLOG_CLIENT ? "Client" : "Server",
                                localTimeText(currentTime()));
            const std::string masked = maskSecrets(text);
            file << masked;
            if (masked.empty() || masked.back() != '\n') {
                file << '\n';
            }
            file.close();
            if (!file) {
                throwFileError("Can't write", netlog);
            }
        } catch (...) {
            QS_LOG_TRACE("Netlog error: {}", currentExceptionInfo());
        }
    }

    // One or more whole lines, each ended by LF.
    void appendToMemoryLog(const char* lines, size_t size) {
        std::lock_guard lock(memoryMutex);
        if (!memoryLog) {
            memoryLog = std::make_unique<CharRing>(memoryLogCapacity);
        }
        memoryLog->append(lines, size);
    }

    void dumpMemoryLog() {
        std::string text;
        {
            std::lock_guard lock(memoryMutex);
            if (!memoryLog) {
                return;
            }
            // The oldest line may have lost its start to the ring: skip it.
            text = memoryLog->textAfterFirstLineEnd();
        }
        try {
            const Path path(config.path);
            std::ofstream file(path.native(), std::ios::binary | std::ios::app);
            if (!file) {
                throwFileError("Can't open", path);
            }
            file << "\n\nFlushing in memory log messages:\n\n";
            file << text;
            file.close();
        } catch (...) {
            std::cerr << "Can't open log file " << config.path << " : " << currentExceptionInfo() << std::endl;
        }
    }
};

class Logger::Impl {
public:
    explicit Impl(LoggerConfig config) : writer(std::make_shared<Writer>(std::move(config))) {
        std::thread thread([state = writer] { state->run(); });
        writerThreadId = thread.get_id();
        thread.detach();
        if (!temporaryNetlog) {
            removeOldNetlogs(writer->logPath());
        }
    }

    ~Impl() {
        stopping = true;
        writer->close();
        // On the writer thread itself the queue can't be waited for; the thread finishes it and
        // then lets go of the writer state.
        if (std::this_thread::get_id() != writerThreadId) {
            writer->waitFinished();
        }
    }

    void queueCall(std::function<void()> call, bool urgent = false) {
        WriterTask task;
        task.call = std::move(call);
        writer->push(std::move(task), urgent);
    }

    std::shared_ptr<Writer> writer;
    std::thread::id writerThreadId;
    std::atomic<bool> stopping{false};
};

Logger::Logger(LoggerConfig config) : impl_(std::move(config)) {}

Logger::~Logger() = default;

void Logger::write(const LogEntry& entry) {
    if (impl_->stopping) {
        return;
    }
    Writer& writer = *impl_->writer;
    if (entry.level == NETLOG_CLIENT || entry.level == NETLOG_SERVER) {
        writer.push({WriterTask::Kind::NetRecord, entry.level, entry.message, {}});
        return;
    }
    const uint32_t threshold = writer.level;
    const bool passes = retryLogging || temporaryNetlog || entry.level <= threshold;
    // The line is put together in a buffer of the thread's own, so that it costs no allocation
    // beyond the text handed to the writer (and none for a held-back record).
    thread_local fmt::memory_buffer line;
    line.clear();
    appendLine(line, writer.timeShift, entry.level, !passes || threshold >= TRACE, entry.function, entry.file, entry.line,
               entry.message);
    if (passes) {
        writer.push({WriterTask::Kind::Line, entry.level, fmt::to_string(line), {}});
    } else {
        line.push_back('\n');
        writer.appendToMemoryLog(line.data(), line.size());
    }
}

void Logger::setConfig(LoggerConfig config) {
    Writer& writer = *impl_->writer;
    impl_->queueCall([&writer, config = std::move(config)]() mutable { writer.applyConfig(std::move(config)); });
}

void Logger::removeOldLogs() {
    const Path path = impl_->writer->logPath();
    const std::string extension = extensionOf(path);
    for (int n = 1; util::removeFile(logFileName(path, extension, n)); ++n) {
    }
    QS_LOG_INFO("Old logs have been removed");
}

void Logger::waitUntilWritten() {
    if (std::this_thread::get_id() == impl_->writerThreadId) {
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> handled = done->get_future();
    impl_->queueCall([done] { done->set_value(); }, true);
    handled.wait();
}

void Logger::flushMemoryLog() {
    Writer& writer = *impl_->writer;
    impl_->queueCall([&writer] { writer.dumpMemoryLog(); }, true);
}

namespace {

// The logger's shutdown slot: after every engine slot has logged its last words, dumps the
// held-back records when a crash ends the process and writes everything out.
void releaseOnShutdown(bool crash) {
    boost::shared_ptr<Logger> released;
    {
        std::lock_guard lock(defaultLoggerMutex);
        released.swap(defaultLogger);
    }
    if (released && crash) {
        released->flushMemoryLog();
    }
}

} // namespace

void initDefaultLogger(LoggerConfig config) {
    {
        std::lock_guard lock(defaultLoggerMutex);
        if (defaultLogger) {
            throw std::runtime_error("Trying initialize default Logger second time");
        }
        auto logger = boost::make_shared<Logger>(std::move(config));
        defaultLogger = logger;
        LogSignal::slot_type slot([raw = logger.get()](LogEntry entry) { raw->write(entry); });
        logSignal.connect(slot.track(logger), boost::signals2::at_back);

        // One shutdown slot serves every logger the process starts.
        static std::once_flag shutdownSlotConnected;
        std::call_once(shutdownSlotConnected, [] {
            applicationShutdownSignal.connect(shutdownGroupLogger, &releaseOnShutdown, boost::signals2::at_back);
        });
    }
    writeLogHeader();
}

void resetDefaultLogger() {
    boost::shared_ptr<Logger> released;
    {
        std::lock_guard lock(defaultLoggerMutex);
        released.swap(defaultLogger);
    }
}

void writeLogHeader() {
    const auto& settings = svc<SettingsManager>();
    const platform::BuildInfo build = platform::getBuildInfo();
    std::string revision = build.gitCommit;
    const std::string gitPackage = settings->get("GitPackage");
    if (!gitPackage.empty()) {
        revision = fmt::format("{}/{}", revision, gitPackage);
    }
    QS_LOG_INFO("Starting {} {} GIT:{}...", settings->getApplicationName(), build.version, revision);
    const Path executable = settings->getExecutablePath();
    QS_LOG_INFO("Executable binary {} {}B. PID:{}. Build tag {}{}", executable, util::fileSize(executable),
                platform::currentProcessId(), build.buildTag, build.buildTagSuffix);
    std::string hash;
    try {
        hash = platform::getExecutableHash();
    } catch (...) {
        return;
    }
    QS_LOG_INFO("Executable file SHA1 {}", hash);
}

} // namespace qs::logs
