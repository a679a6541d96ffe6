/*
 * Turns JSON objects of the cloud service into the engine's records and tells how stored content
 * is divided for encryption. The record readers take required members with at(), so an incomplete
 * object ends in an exception instead of a half-filled record; two of them let a missing share
 * token pass through optionalText. Reading a file object also needs its parent, because both of
 * its paths are derived from its name and that parent. Nothing is kept between calls.
 */
#include "cloud/RestRecords.h"

#include "utils/TimeUtil.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qs::rest {

namespace {

// The last "/"-separated component, ignoring a trailing "/" (a bare drive carries one).
std::string lastComponent(std::string path) {
    // The size check keeps a lone "/" from being emptied here; it then gives an empty component.
    // "a/b/" loses its last slash and gives "b".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A member that may be absent or of another type reads as empty.
std::string optionalText(const nlohmann::json& doc, const char* name) {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool isCompressedTokenMethod(TokenMethod method) {
    return method == TokenX500KCompressed || method == TokenNoneCompressed;
}

// Compression makes no difference to the size: 1,200,000 bytes of plaintext under either X500K
// method make runs of 512000, 512000 and 176000. An unknown method must throw, because returning 0
// would pass it off as one single run.
size_t FileDownloadInfo::tokenSize() const {
    switch (tokenMethod) {
    case TokenX500KCompressed:
    case TokenX500K:
        return 512000;
    case TokenNone:
    case TokenNoneCompressed:
        return 0;
    default:
        throw std::runtime_error("Unsupported TokenMethod " + std::to_string(static_cast<int32_t>(tokenMethod)));
    }
}

TimePoint parseServiceTime(const std::string& text) {
    return std::chrono::system_clock::from_time_t(fromIsoString(text));
}

CFSObject parseCFSObject(const nlohmann::json& doc, const CFSObject& parent) {
    CFSObject object;
    object.setId(doc.at("objectId").get<CfsId>());
    object.setParentId(doc.at("parentId").get<CfsId>());
    object.setType(doc.at("type").get<int32_t>());
    object.setState(doc.at("state").get<int32_t>());
    // The cloud-safe form, as a local name of the same text would be stored.
    const std::string name = lastComponent(CFSObject::childTrunkPath(Path(), doc.at("name").get<std::string>()).string());
    const Path localPath = parent.childLocalPath(name);
    Path trunkPath;
    // An object that names itself as its parent is the top of the tree. Its parent id becomes 0
    // only after this comparison, so that walking up by parent ids doesn't loop on it.
    if (object.getId() == object.getParentId()) {
        trunkPath = "/";
        object.setParentId(0);
    } else if (parent.getType() != CFSObject::TRUNK_ROOT) {
        // A parent without a trunk path, such as a default one, leaves the bare name: "a.txt"
        // stays relative.
        trunkPath = parent.getTrunkPath().empty() ? Path(name) : CFSObject::childTrunkPath(parent.getTrunkPath(), name);
    } else {
        trunkPath = "/" + name;
    }
    object.setTrunkPath(trunkPath);
    object.setLocalPath(localPath);
    object.setSize(doc.at("size").get<CfsSize>());
    object.setLastModified(parseServiceTime(doc.at("lastModified").get<std::string>()));
    object.setLastChanged(parseServiceTime(doc.at("lastChanged").get<std::string>()));
    object.setUploaded(parseServiceTime(doc.at("uploaded").get<std::string>()));
    object.setShareToken(optionalText(doc, "xShareToken"));
    // When the member is absent or not a boolean, the object keeps the value it was constructed
    // with.
    const auto owner = doc.find("shareOwner");
    if (owner != doc.end() && owner->is_boolean()) {
        object.setShareOwner(owner->get<bool>());
    }
    return object;
}

SyncShare parseSyncShare(const nlohmann::json& doc) {
    SyncShare share;
    share.id = doc.at("id").get<int64_t>();
    share.sharedObjectId = doc.at("sharedObjectId").get<int64_t>();
    share.permissions = doc.at("permissions").get<int>();
    share.state = doc.at("state").get<int>();
    share.shareeEmail = doc.at("shareeEmail").get<std::string>();
    share.message = doc.at("message").get<std::string>();
    // Required here, unlike in the other two readers: a share without its token throws.
    share.xShareToken = doc.at("xShareToken").get<std::string>();
    share.objectName = doc.at("objectName").get<std::string>();
    share.updated = doc.at("updated").get<std::string>();
    share.isOwner = doc.at("isOwner").get<bool>();
    return share;
}

SyncEvent parseSyncEvent(const nlohmann::json& doc) {
    SyncEvent event;
    event.id = doc.at("id").get<CfsId>();
    event.objId = doc.at("objectId").get<CfsId>();
    event.parentId = doc.at("parentId").get<CfsId>();
    event.xShareToken = optionalText(doc, "xShareToken");
    event.type = doc.at("type").get<int32_t>();
    return event;
}

} // namespace qs::rest
