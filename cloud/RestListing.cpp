/*
 * Reads cloud listings page by page. Each round puts the wanted index range in the Range header,
 * sends the request, and takes the start of the next page from the reply's Content-Range, where 0
 * ends the paging. For folder listings the reply is then checked to be the service's own before
 * its elements are turned into the delivered type. The folder listing is lazy and keeps its
 * position inside the returned range's function, while the version listing runs through all pages
 * before it returns.
 */
#include "cloud/RestListing.h"

#include "core/Log.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestCall.h"
#include "cloud/RestFiles.h"
#include "utils/StringUtil.h"
#include "utils/TimeUtil.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qs::rest {

namespace {

// Both kinds of "all" send the same text; the service is not asked to leave versions out, getFiles
// drops them while reading the page. An unknown value gives an empty text, so the query still
// holds "include=" with nothing after it.
const char* includeText(int32_t include) {
    switch (include) {
    case ForEachFilesParams::ALL:
    case ForEachFilesParams::ALL_EXCEPT_VERSIONS:
        return "all";
    case ForEachFilesParams::ACTIVE:
        return "active";
    default:
        return "";
    }
}

const char* orderText(int32_t order) {
    return order == ForEachFilesParams::ASC ? "asc" : order == ForEachFilesParams::DESC ? "desc" : "";
}

const char* orderByText(int32_t orderBy) {
    switch (orderBy) {
    case ForEachFilesParams::NAME:
        return "name";
    case ForEachFilesParams::UPLOADED:
        return "uploaded";
    case ForEachFilesParams::SIZE:
        return "size";
    default:
        return "";
    }
}

// The three roots are addressed by fixed names, every other folder by its id: id 42 gives
// "/files/42".
std::string folderPath(const CFSObject& folder) {
    switch (folder.getType()) {
    case CFSObject::TRUNK_ROOT:
        return "/files/root";
    case CFSObject::SYNC_ROOT:
        return "/files/sync";
    case CFSObject::TRASH_ROOT:
        return "/files/trash";
    default:
        return "/files/" + std::to_string(folder.getId());
    }
}

std::string rangeText(uint64_t first, uint64_t last) {
    return "objects=" + std::to_string(first) + "-" + std::to_string(last);
}

// Sends one page request and returns the reply with the start of the next page.
RestReply fetchPage(const RestRequest& request, uint64_t& next, const char* failure, const char* unsupported) {
    // The next start is written only after restCall has returned, so a failed call leaves it
    // unchanged. The bare throw passes on the original exception type, which callers may need to
    // tell failures apart.
    try {
        auto reply = restCall(request);
        next = nextPageStart(firstHeaderValue(reply, "Content-Range"), unsupported);
        return reply;
    } catch (const std::exception& e) {
        QS_LOG_ERROR("{}: {}", failure, e.what());
        throw;
    }
}

bool isRootFolder(const CFSObject& folder) {
    const auto type = folder.getType();
    return type == CFSObject::TRUNK_ROOT || type == CFSObject::SYNC_ROOT || type == CFSObject::TRASH_ROOT;
}

// A page is a JSON list. The roots always exist at the service, so a 404 there, like any other
// failure status or a body that is no list, comes from something that is not the service (a
// wrong address, a proxy's page): an error that names the address, never an empty folder. A 404
// of another folder means it is gone, which reads as empty.
void requireListingPage(const RestReply& reply, const CFSObject& folder, const std::string& path) {
    const bool success = reply.status >= 200 && reply.status <= 299;
    // A success must carry a JSON list; among the failure statuses only a 404 of a folder that is
    // no root passes.
    if (success ? reply.body.is_array() : reply.status == 404 && !isRootFolder(folder)) {
        return;
    }
    const std::string address = util::urlAddress(ClientInfo::getRestUrl());
    // The query is cut off, so the message shows "/files/42" rather than the whole list of
    // options.
    const std::string request = path.substr(0, path.find('?'));
    const std::string text =
        success ? fmt::format("GET {} at {} answered {} with no list of objects: the answer is not the service's",
                              request, address, reply.status)
                : fmt::format("GET {} at {} answered {}: the answer is not the service's", request, address, reply.status);
    QS_LOG_ERROR("Get Files failed: {}", text);
    throw std::runtime_error(text);
}

// Declared without a general body: a new element type for getFiles needs its own specialization
// here and its own instantiation below.
template <typename T>
T deliverable(const nlohmann::json& doc, const CFSObject& folder);
template <>
CFSObject deliverable<CFSObject>(const nlohmann::json& doc, const CFSObject& folder) {
    return parseCFSObject(doc, folder);
}
template <>
nlohmann::json deliverable<nlohmann::json>(const nlohmann::json& doc, const CFSObject&) {
    return doc;
}

} // namespace

uint64_t nextPageStart(const std::string& contentRange, const char* what) {
    if (contentRange.empty()) {
        return 0;
    }
    std::vector<std::string> parts(1);
    for (const char c : contentRange) {
        if (c == ' ' || c == '-' || c == '/') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() != 4) {
        QS_LOG_WARNING("{} unsupported Content-Range format: '{}'", what, contentRange);
        return 0;
    }
    if (parts[3] != "*") {
        return 0;
    }
    // Leading digits only, as a 32-bit value: the service never pages past that.
    const auto last = static_cast<int32_t>(std::strtol(parts[2].c_str(), nullptr, 10));
    // Widened before the addition, so that the largest 32-bit value, 2147483647, gives 2147483648
    // instead of overflowing.
    return static_cast<uint64_t>(static_cast<int64_t>(last) + 1);
}

template <typename T>
GenRange<T> getFiles(const CFSObject& folder, ForEachFilesParams params) {
    RestRequest request;
    // Zero means no time was given, and the header is left out.
    if (params.lastModified != 0) {
        addHeader(request, "X-Last-Modified-ISO", toIsoString(params.lastModified));
    }
    if (!folder.getShareToken().empty()) {
        addHeader(request, "X-Share-Token", folder.getShareToken());
    }
    request.path(folderPath(folder) + "?include=" + includeText(params.include) + "&order=" + orderText(params.order) +
                 "&orderBy=" + orderByText(params.orderBy));
    // The function owns copies of the folder, the parameters and the request, so the caller's
    // objects may be gone when a page is fetched. The next start and the first-page flag live in
    // it too and carry the position from one call to the next.
    return GenRange<T>([folder, params, request, next = params.first,
                        firstPage = true](const typename GenRange<T>::Sink& sink) mutable {
        // A next start of 0 means "from the beginning" before the first page and "no more pages"
        // after it; the flag tells the two apart. A caller who gave an end index gets exactly one
        // request.
        if (!firstPage && (params.last != 0 || next == 0)) {
            return;
        }
        // Without an end index a page asks for next to next + 1000, for example 0-1000. The
        // following page starts where the reply says this one stopped, so a shorter page leaves no
        // gap.
        const uint64_t pageEnd = params.last != 0 ? params.last : next + 1000;
        addHeader(request, "Range", rangeText(next, pageEnd));
        const auto reply = fetchPage(request, next, "Get Files failed", "Get Files");
        requireListingPage(reply, folder, request.path());
        // An accepted 404 need not carry a list; it then delivers nothing.
        if (reply.body.is_array()) {
            for (const auto& doc : reply.body) {
                // The state is read only in this mode, so only here does an element without one
                // throw.
                if (params.include == ForEachFilesParams::ALL_EXCEPT_VERSIONS &&
                    doc.at("state").get<int32_t>() == CFSObject::VERSION) {
                    continue;
                }
                sink(deliverable<T>(doc, folder));
            }
        }
        firstPage = false;
    });
}

template GenRange<CFSObject> getFiles<CFSObject>(const CFSObject&, ForEachFilesParams);
template GenRange<nlohmann::json> getFiles<nlohmann::json>(const CFSObject&, ForEachFilesParams);

void forEachVersions(const CFSObject& object, const CFSObject::Callback& callback, std::optional<time_t> lastModified) {
    uint64_t start = 0;
    // Callbacks run as pages arrive, so a failure on a later page is thrown after the versions of
    // earlier pages have been handed over.
    do {
        RestRequest request;
        request.path("/files/versions/" + std::to_string(object.getId()));
        if (lastModified) {
            addHeader(request, "X-Last-Modified-ISO", toIsoString(*lastModified));
        }
        // The header text must be built before fetchPage, which overwrites the start with that of
        // the next page.
        addHeader(request, "Range", rangeText(start, start + 1000));
        const auto reply = fetchPage(request, start, "Get Versions failed", "Get Versions");
        if (reply.body.is_array()) {
            for (const auto& doc : reply.body) {
                auto version = parseCFSObject(doc, object);
                version.setLocalPath(object.getLocalPath());
                version.setTrunkPath(object.getTrunkPath());
                callback(version);
            }
        }
    } while (start != 0);
}

} // namespace qs::rest
