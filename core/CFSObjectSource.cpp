/*
 * Compares local files with the cached cloud records before an upload and builds numbered names
 * for local copies. Apart from settings, shouldIgnoreFile needs only the name and the given
 * status, while shouldUploadFile and findDuplicate ask CFSDAO and go by the same cut-off,
 * sizeTrustedSince. createLocalVersionFileName and lastLocalVersionFileName walk the sequence that
 * versionFileName forms, so a change to its format changes which existing copies they recognise.
 */
#include "core/CFSObjectSource.h"

#include "core/CFSDAO.h"
#include "core/Setting.h"
#include "utils/InjectPtr.h"
#include "utils/LogEntry.h"
#include "utils/PathRegex.h"
#include "utils/TimeUtil.h"
#include "utils/Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace qs {

Setting vetoFilesSetting{"VetoFiles", "", "File name patterns to exclude when processing. Delimited by / "};
Setting allowInvalidUtf8NamesSetting{"AllowInvalidUtf8Names", "yes",
                                     "Allow to backup badly encoded files and folders names"};
Setting logObjectDifferentiationSetting{"LogObjectDifferentiation", "no",
                                        "Logging file differentiation with TRACE level"};
Setting revertLastModifyTimeSetting{"RevertLastModifyTime", "no",
                                    "Revert files LastModifyTime during backup as it is in the cloud"};
Setting quickSearchDuplicatesSetting{"QuickSearchDuplicates", "no",
                                     "Quick search duplicates by file name, parent name and last modify time"};

namespace {

// Objects uploaded before this moment have no trustworthy cached size.
const TimePoint sizeTrustedSince = std::chrono::system_clock::from_time_t(fromIsoString("2018-01-01T00:00:00Z"));

class IgnoreFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ignore_file"; }
    std::string message(int code) const override {
        switch (static_cast<IgnoreFile>(code)) {
        case IgnoreFile::automatic:
            return "automatically ignored";
        case IgnoreFile::controlSymbols:
            return "having unacceptable control symbols";
        case IgnoreFile::invalidUtf8:
            return "having unacceptable utf8 codepoints";
        case IgnoreFile::osSpecialPath:
            return "located in OS special path";
        case IgnoreFile::specialFileType:
            return "is special file type";
        }
        return {};
    }
};

const PathRegex& nameFilter() {
    static const PathRegex filter = [] {
        // The built-in part ends with a slash, so a VetoFiles value without a leading one still
        // starts a new part: "*.bak/~*" gives "Temp", "Temporary Internet Files", "*.bak" and
        // "~*".
        const std::string text = "/Temp/Temporary Internet Files/" + vetoFilesSetting.value();
        std::vector<std::string> parts;
        boost::algorithm::split(parts, text, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
        // Merging adjacent slashes still leaves an empty part after a trailing or before a leading
        // slash, and it must not become a pattern.
        std::erase_if(parts, [](const std::string& part) { return part.empty(); });
        return PathRegex(parts);
    }();
    return filter;
}

// The last component, also of a Windows-style path ("c:\dir\name") on this system; a path of
// this system's own form keeps a "\" that is part of its name.
std::string lastComponent(const boost::filesystem::path& path) {
    const std::string text = path.string();
    if (CFSObject::localPathSeparator(text) == '/') {
        return path.filename().string();
    }
    // Either separator counts here, so "c:\dir/name" gives "name"; a text that ends in a separator
    // gives an empty name.
    const auto cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

bool isValidUtf8(const std::string& text) {
    try {
        boost::locale::conv::utf_to_utf<char32_t>(text, boost::locale::conv::stop);
        return true;
    } catch (const boost::locale::conv::conversion_error&) {
        return false;
    }
}

std::string timeText(TimePoint time) {
    // time_t usually holds whole seconds, so two times that shouldUploadFile finds different by a
    // fraction can look equal in the log.
    return toIsoString(std::chrono::system_clock::to_time_t(time));
}

} // namespace

const std::error_category& ignoreFileCategory() {
    // Error categories compare by address, so all codes must refer to this one object.
    static const IgnoreFileCategory category;
    return category;
}

std::error_code make_error_code(IgnoreFile reason) {
    return {static_cast<int>(reason), ignoreFileCategory()};
}

class CFSObjectSource::Impl {};

CFSObjectSource::CFSObjectSource() = default;
CFSObjectSource::~CFSObjectSource() = default;

// The first test that hits gives the reason, so a socket named "Temp" is reported as automatic and
// not as a special file type.
std::error_code CFSObjectSource::shouldIgnoreFile(const boost::filesystem::path& path,
                                                  const boost::filesystem::file_status& status) {
    const std::string name = lastComponent(path);
    // The filter lower-cases the name itself.
    if (nameFilter().match(name)) {
        return IgnoreFile::automatic;
    }
    for (const char c : name) {
        // Bytes of multi-byte UTF-8 characters are 128 or more; where char is signed they would be
        // negative without the cast and count as control characters.
        if (static_cast<unsigned char>(c) < 32) {
            return IgnoreFile::controlSymbols;
        }
    }
    if (!allowInvalidUtf8NamesSetting.toBoolCached() && !isValidUtf8(name)) {
        return IgnoreFile::invalidUtf8;
    }
    namespace fs = boost::filesystem;
    switch (status.type()) {
    case fs::status_error:
    case fs::file_not_found:
    case fs::regular_file:
    case fs::directory_file:
        return {};
    // Sockets, pipes and devices end here, and so does a symbolic link when the status was taken
    // without following it.
    default:
        return IgnoreFile::specialFileType;
    }
}

bool CFSObjectSource::shouldUploadFile(Path_cref localPath) {
    const CFSObject::Opt cached = svc<db::CFSDAO>()->getByLocalPath(localPath, FileOnly, true);
    bool upload = true;
    if (cached) {
        const uint64_t localSize = util::fileSize(localPath);
        const TimePoint localTime = util::lastWriteTime(localPath);
        // An object uploaded before the cut-off passes whatever size its record holds: cached 0
        // against 500 local bytes still gives true.
        const bool sameSize = cached->getUploaded() < sizeTrustedSince || localSize == cached->getSize();
        if (!revertLastModifyTimeSetting.toBoolCached()) {
            // Two empty files have the same content, so a differing time alone does not send an
            // empty file again.
            if ((sameSize && localTime == cached->getLastModified()) || cached->getSize() + localSize == 0) {
                upload = false;
            }
        } else {
            // The time goes back before the size is considered. With 10:00 and 500 bytes cached, a
            // local file of 11:00 and 500 bytes is set to 10:00 and not uploaded; one of 600 bytes
            // is set to 10:00 and uploaded.
            if (localTime != cached->getLastModified()) {
                // A failure shows in the time read back, which is what the line reports.
                util::setLastWriteTime(localPath, cached->getLastModified());
                QS_LOG_INFO("File last modify time was updated to {} same as of the cloud object while "
                            "differentiation. Old value {}",
                            timeText(util::lastWriteTime(localPath)), timeText(localTime));
            }
            if (sameSize) {
                upload = false;
            }
        }
    }
    if (upload && logObjectDifferentiationSetting.toBoolCached()) {
        const std::string local = fmt::format("Differentiation file \"{}\" modify time {} size {}", localPath.string(),
                                              timeText(util::lastWriteTime(localPath)), util::fileSize(localPath));
        if (cached) {
            QS_LOG_TRACE("{}. CFSObject modify time: {} size {} isFile {}", local, timeText(cached->getLastModified()),
                         cached->getSize(), cached->isFile());
        } else {
            QS_LOG_TRACE("{}. CFSObject not found", local);
        }
    }
    return upload;
}

CFSObject::Opt CFSObjectSource::findDuplicate(const CFSObject& object) {
    if (object.getSize() == 0 || !quickSearchDuplicatesSetting.toBoolCached()) {
        return std::nullopt;
    }
    return svc<db::CFSDAO>()->findTwin(object, sizeTrustedSince);
}

Path CFSObjectSource::versionFileName(uint64_t number, bool isFile, Path_cref localPath) {
    if (!isFile) {
        return Path(fmt::format("{}({})", localPath.string(), number));
    }
    Path stem = localPath;
    std::string extension = stem.extension().string();
    stem.replace_extension();
    // For "x.tar.gz" the first cut leaves "x.tar" and ".gz", the second "x" and ".tar.gz", which
    // gives "x(1).tar.gz"; a plain "x.tar" has no second extension and gives "x(1).tar".
    if (boost::algorithm::iequals(stem.extension().string(), ".tar")) {
        extension = stem.extension().string() + extension;
        stem.replace_extension();
    }
    return Path(fmt::format("{}({}){}", stem.string(), number, extension));
}

Path CFSObjectSource::createLocalVersionFileName(const CFSObject& object) {
    const Path& localPath = object.getLocalPath();
    Path candidate = localPath;
    for (uint64_t n = 1; util::existsPath(candidate); ++n) {
        // Each name is built from the original path, not from the last candidate, so the second
        // try is "a(2).txt" and not "a(1)(2).txt".
        candidate = versionFileName(n, object.isFile(), localPath);
    }
    return candidate;
}

Path CFSObjectSource::lastLocalVersionFileName(Path_cref localPath) {
    Path last = localPath;
    for (uint64_t n = 1;; ++n) {
        // The walk ends at the first gap: with "a.txt", "a(1).txt" and "a(3).txt" present the
        // result is "a(1).txt". Whether localPath itself exists is not checked.
        Path next = versionFileName(n, true, localPath);
        if (!util::existsPath(next)) {
            return last;
        }
        last = std::move(next);
    }
}

} // namespace qs
