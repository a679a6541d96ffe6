// ls, stat, du and df: read-only looks at the cloud tree and the account.

#include "cli/Cli.h"
#include "cli/CliCommands.h"
#include "cloud/AccountInfo.h"
#include "cloud/CFSObjectSource.h"
#include "cloud/RestFiles.h"
#include "cloud/RestListing.h"
#include "core/RestMethods.h"
#include "core/SettingsManager.h"
#include "utils/BatchOutput.h"
#include "utils/Clock.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>

namespace qs::cli {

namespace {

// The object at a cloud path argument, or "Object not found: qsfs://...". The account's root is
// always there: a root without its id is what a failed lookup makes of it (an answer that was not
// the service's), never the account's.
CFSObject lookUpListed(const Path& path, ObjectKind kind, std::optional<time_t> time = std::nullopt) {
    FindObjectParams params;
    params.time = time;
    // Zero here, the same as in the lookup cp makes before a download; the lookups for a copy's
    // target pass 1 instead.
    params.onlyActual = 0;
    params.kind = kind;
    const CFSObject::Opt found = svc<CFSObjectSource>()->findInCloud(path, params, false);
    if (!found) {
        throw objectNotFound(path);
    }
    if (path == Path("/") && found->getId() == 0) {
        throw std::runtime_error(fmt::format("Can't look up qsfs:///: the service at {} gave no record of the account's "
                                             "root (the answer is not the service's)",
                                             serviceAddress()));
    }
    return *found;
}

// Gives UTC without naming the zone, so one hour after the epoch reads "1970-01-01 01:00:00".
// Those 19 characters and the end mark fit well within the buffer of 32; a longer format has to
// keep fitting, because strftime leaves the buffer's content undefined when it runs out of room.
std::string tableTime(TimePoint time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string isoTime(TimePoint time) { return toIsoString(std::chrono::system_clock::to_time_t(time)); }

// Only two states can be hidden, each by its own option; an entry in any other state is listed
// whatever the options say.
bool shownInListing(int state, const CliArgs& args) {
    return !((state == CFSObject::VERSION && !args.includeVersions) ||
             (state == CFSObject::LOCAL_DELETED && !args.includeArchives));
}

// A field that is absent, null or text counts as 0. Without the is_number test, get<int> would
// throw on such a value and one odd record would end the whole listing.
int jsonInt(const nlohmann::json& record, const char* name) {
    const auto found = record.find(name);
    return found != record.end() && found->is_number() ? found->get<int>() : 0;
}

// One instance goes by reference through the whole recursive walk, so ls prints a single summary
// for the tree. Hidden entries are counted too: ARCHIVES=3 can stand under a table that shows no
// archive, which tells the user there is more to ask for.
struct ListingCounters {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t versions = 0;
    uint64_t archives = 0;
};

// The listing as it was at -t, when given.
ForEachFilesParams listingParams(const CliArgs& args) {
    ForEachFilesParams params;
    if (!args.pointInTime.empty()) {
        params.lastModified = fromIsoString(args.pointInTime);
    }
    return params;
}

// The folder itself is looked up at the same moment that listingParams sets for its entries, both
// read from the one argument, so a listing doesn't mix two points in time.
std::optional<time_t> pointInTimeOf(const CliArgs& args) {
    if (args.pointInTime.empty()) {
        return std::nullopt;
    }
    return fromIsoString(args.pointInTime);
}

// The listers read a folder's first page before they call `opening` (the output's head): a
// listing that fails at once prints nothing on standard output.
void listJson(const CFSObject& folder, const CliArgs& args, bool& first, const std::function<void()>& opening = {}) {
    // Writes the records depth first into one flat array: a subfolder's children follow its own
    // record as further elements and are not nested in it. The caller writes the brackets.
    auto children = rest::getFiles<nlohmann::json>(folder, listingParams(args));
    auto next = children.begin();
    if (opening) {
        opening();
    }
    for (; next != children.end(); ++next) {
        const nlohmann::json& child = *next;
        const int state = jsonInt(child, "state");
        const int type = jsonInt(child, "type");
        if (shownInListing(state, args)) {
            // The separator goes before a record, so none is left over after the last one. The
            // flag is shared by reference with the nested calls; a copy for each folder would drop
            // the comma before a subfolder's first child.
            std::fputs(first ? "\n" : ",\n", stdout);
            first = false;
            std::fputs(child.dump().c_str(), stdout);
            // Output to a pipe is buffered in blocks; flushing after each record lets a reading
            // program take the entries as they arrive during a long walk.
            std::fflush(stdout);
        }
        // The descent depends on the type alone, not on whether the record was shown: children of
        // a hidden folder are still judged by their own state. No opening is passed down, so the
        // bracket is written once.
        if (args.recursive && type <= 199) {
            listJson(rest::parseCFSObject(child, folder), args, first);
        }
    }
}

void listTable(const CFSObject& folder, const CliArgs& args, ListingCounters& counters,
               const std::function<void()>& opening = {}) {
    auto children = rest::getFiles<CFSObject>(folder, listingParams(args));
    auto next = children.begin();
    if (opening) {
        opening();
    }
    for (; next != children.end(); ++next) {
        const CFSObject& child = *next;
        const int state = child.getState();
        // Counting comes before the filter below, so the summary covers hidden entries as well.
        if (state == CFSObject::LOCAL_DELETED) {
            ++counters.archives;
        } else if (state == CFSObject::VERSION) {
            ++counters.versions;
        } else if (child.isActual()) {
            ++(child.isFile() ? counters.files : counters.folders);
        }
        if (shownInListing(state, args)) {
            // A recursive listing mixes entries of many folders, where bare names could repeat, so
            // it shows the full path.
            const std::string name =
                args.recursive ? child.getTrunkPath().string() : child.getTrunkPath().filename().string();
            // One entry stays one line of seven tab-separated columns, because shownName escapes
            // tabs and line ends within the name. The state is padded to 20 characters so that the
            // names after it line up.
            printLine("{}\t{}\t{}\t{}\t{}\t{:20}\t{}", humanReadableSize(static_cast<double>(child.getSize())),
                      tableTime(child.getUploaded()), tableTime(child.getLastModified()),
                      tableTime(child.getLastChanged()), CFSObject::typeToString(child.getType()),
                      CFSObject::stateToString(state), shownName(name));
        }
        if (args.recursive && !child.isFile()) {
            listTable(child, args, counters);
        }
    }
}

// Sends a pair of label and value, with numbers kept as numbers. Nothing is printed here: the line
// reaches the terminal only if enableBatchPrint was called before.
void publishLine(const char* name, const nlohmann::json& value) {
    batchOutputSignal(nlohmann::json::array({name, value}));
}

// A download address without what makes it a key: its query (signature, credential, token) and
// any "user:password@" part give whoever reads them the file, so only the place is shown.
std::string shownDownloadUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = shown.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = shown.find('@', hostStart);
    if (at != std::string::npos && at < shown.find('/', hostStart)) {
        shown.erase(hostStart, at + 1 - hostStart);
    }
    // The ellipsis tells the reader that something was taken out; an address that lost nothing is
    // shown as it is.
    return shown.size() < url.size() ? shown + "\u2026" : shown;
}

// A byte count as a person reads it: the exact count, and the rounded one once that says more.
std::string sizeInWords(uint64_t bytes) {
    // 1 gives "1 byte", 0 gives "0 bytes" and 1023 gives "1023 bytes"; from 1024 on the rounded
    // size follows in brackets.
    const std::string exact = fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
    return bytes < 1024 ? exact : fmt::format("{} ({})", exact, humanReadableSize(static_cast<double>(bytes)));
}

// How the stored content is enciphered, and with whose key.
std::string encryptionInWords(rest::CryptoMethod method) {
    switch (method) {
    case rest::CryptoNone:
        return "none";
    case rest::CryptoUserBin3DESKey:
        return "Triple DES, with the account's personal key";
    case rest::CryptoUserBinKey:
        return "AES-256, with the account's personal key";
    case rest::CryptoQSV3DESKey:
        return "Triple DES, with a key the service keeps";
    case rest::CryptoQuillBinKey:
        return "AES-256, with a key the service keeps";
    default:
        return "AES-256 (the service does not say with whose key)";
    }
}

// The service's answer about a folder's size, one labelled line each for what it counted.
void publishFolderSize(const nlohmann::json& reply) {
    // The JSON parser stores whole numbers without a sign as unsigned. A negative, fractional or
    // absent figure yields no value, and its line is left out rather than shown as 0.
    const auto count = [&reply](const char* name) -> std::optional<uint64_t> {
        const auto found = reply.find(name);
        if (found == reply.end() || !found->is_number_unsigned()) {
            return std::nullopt;
        }
        return found->get<uint64_t>();
    };
    if (const auto size = count("size")) {
        publishLine("Size", sizeInWords(*size));
    }
    if (const auto files = count("files")) {
        publishLine("Files", *files);
    }
    if (const auto folders = count("folders")) {
        publishLine("Folders", *folders);
    }
    // This throws unless the field is there and is a boolean; du checks both before it calls.
    publishLine("Count complete",
                reply.at("taskFinished").get<bool>() ? "yes" : "not yet (the service is still counting)");
}

} // namespace

int ls(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        // Without a path: the account's root.
        if (args.sourcePath.empty()) {
            args.sourcePath = "qsfs:///";
        }
        requireCloudPath(args.sourcePath);
        const Path path = cloudTrunkPath(args.sourcePath);
        // lookUpListed throws rather than return nothing, so the optional is filled here and needs
        // no test. PreferDir makes ls take the folder, where stat asks for the file.
        const CFSObject::Opt folder = lookUpListed(path, PreferDir, pointInTimeOf(args));
        if (folder->isFile()) {
            throw std::runtime_error(fmt::format("{} is a file: ls lists a folder (stat shows a file)", shownCloudPath(path)));
        }
        if (args.dumpJson) {
            // One JSON array, a record per line, so that the output parses as it stands.
            bool first = true;
            // The bracket waits until the first page was read, so a failed first request leaves
            // standard output empty. An empty folder gives "[", a line end and "]", which still
            // parses as an array.
            listJson(*folder, args, first, [] { std::fputs("[", stdout); });
            std::fputs("\n]\n", stdout);
            std::fflush(stdout);
        } else {
            ListingCounters counters;
            listTable(*folder, args, counters,
                      [] { printLine("SIZE\tCREATED\t\t\tMODIFIED\t\tCHANGED\t\t\tTYPE\t\tSTATE\t\t\tNAME"); });
            printLine("SUMMARY: FILES={} FOLDERS={} VERSIONS={} ARCHIVES={}", counters.files, counters.folders,
                      counters.versions, counters.archives);
        }
        return 0;
    } catch (const std::exception& error) {
        return reportFailure(error);
    }
}

void publishObjectStatus(const CFSObject& object) {
    publishLine("Cloud path", object.getTrunkPath().string());
    publishLine("Id", object.getId());
    publishLine("Parent Id", object.getParentId());
    publishLine("State", CFSObject::stateToString(object.getState()));
    publishLine("Type", CFSObject::typeToString(object.getType()));
    publishLine("File modified", isoTime(object.getLastModified()));
    publishLine("File changed", isoTime(object.getLastChanged()));
    publishLine("Cloud object created", isoTime(object.getUploaded()));
    publishLine("Size", sizeInWords(object.getSize()));
}

int stat(CliArgs& args) {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        requireCloudPath(args.sourcePath);
        enableBatchPrint();
        const std::optional<time_t> pointInTime = pointInTimeOf(args);
        const CFSObject::Opt object = lookUpListed(cloudTrunkPath(args.sourcePath), PreferFile, pointInTime);
        std::optional<rest::FileDownloadInfo> download;
        // Folders and empty files get no download request, so their status ends after the size.
        // The request comes before the first status line, so that its failure doesn't leave a
        // status half printed.
        if (object->isFile() && object->getSize() != 0) {
            download = rest::getFileDownloadInfo(*object);
        }
        publishObjectStatus(*object);
        if (download) {
            publishLine("Encryption", encryptionInWords(download->cryptoMethod));
            publishLine("Compressed", download->isCompressed() ? "yes" : "no");
            publishLine("URL", shownDownloadUrl(download->url));
        }
        if (args.includeVersions) {
            printLine("Versions:\n#\tCREATED\t\t\tCHANGED\t\t\tSIZE");
            int counter = 0;
            rest::forEachVersions(
                *object,
                [&counter](const CFSObject& version) {
                    // Numbers start at 1 in the order of the walk. The copy command counts through
                    // the same walk, so without a point in time the number shown here is the one
                    // to give it as the version.
                    ++counter;
                    printLine("{}\t{}\t{}\t{}", counter, tableTime(version.getUploaded()),
                              tableTime(version.getLastChanged()), version.getSize());
                },
                pointInTime);
            if (counter == 0) {
                printLine("no versions found");
            }
        }
        return 0;
    } catch (const std::exception& error) {
        return reportFailure(error);
    }
}

int du(CliArgs& args) {
    try {
        // With the printer on from the start, the interim figures published in the loop below
        // become visible; otherwise only the final ones are.
        if (svc<SettingsManager>()->getBool(SettingsManager::kVerboseMode, false)) {
            enableBatchPrint();
        }
        if (!simpleInit(true)) {
            return 1;
        }
        requireCloudPath(args.sourcePath);
        const Path path = cloudTrunkPath(args.sourcePath);
        const CFSObject::Opt object = lookUpListed(path, PreferDir);
        // A file's size is already in its record, so the service is not asked to count.
        if (object->isFile()) {
            printLine("{}B", object->getSize());
            return 0;
        }
        // Ends with a finished count or an exception; there is no limit on the number of requests.
        // A count that is ready at the third request has cost two pauses, six seconds in all.
        for (;;) {
            const nlohmann::json reply = rest::getFileMetadataSize(*object);
            // Checked in full before any field is read, so that a foreign answer gives a message
            // naming the request and the address instead of a JSON library error.
            if (!reply.is_object() || !reply.contains("taskFinished") || !reply.at("taskFinished").is_boolean()) {
                throw std::runtime_error(fmt::format("Can't read the size of {}: GET /files/metadata/size at {} gave no "
                                                     "size (the answer is not the service's)",
                                                     shownCloudPath(path), serviceAddress()));
            }
            if (reply.at("taskFinished").get<bool>()) {
                // Here a reply without a size throws and the command fails, while
                // publishFolderSize would just leave that line out.
                if (args.totalOnly) {
                    // -s: the total alone, written as a file's size is.
                    printLine("{}B", reply.at("size").get<uint64_t>());
                    return 0;
                }
                // Needed for runs without verbose mode, whose printer is still off. In verbose
                // mode this is the second call, so enabling has to bear being repeated.
                enableBatchPrint();
                publishFolderSize(reply);
                return 0;
            }
            // Shown with -v only: the figures so far.
            publishFolderSize(reply);
            // The service computes a folder's size in the background; ask again later.
            clock().sleepFor(std::chrono::seconds(3));
        }
    } catch (const std::exception& error) {
        return reportLoggedFailure("du", error);
    }
}

int df() {
    try {
        if (!simpleInit(true)) {
            return 1;
        }
        // Prints by itself and its result is not looked at: only an exception makes df fail once
        // the start-up has succeeded.
        svc<AccountInfo>()->printAccountStats();
        return 0;
    } catch (const std::exception& error) {
        return reportFailure(error);
    }
}

} // namespace qs::cli
