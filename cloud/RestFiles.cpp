/*
 * Turns operations on cloud files and folders into REST requests and their replies into CFSObject
 * values or response structures. Reads go through restCall and parse the body; creations share
 * sendCreate, which sorts success, full storage and a missing parent. Creations, copies and
 * commits also carry a look-up, findCreated or findCommitted, which restCall asks after a lost
 * answer and which builds the reply that the normal path then reads. The look-ups make REST calls
 * of their own through the listing, metadata, download information and multipart token requests,
 * so a change to one of those also affects recovery.
 */
#include "cloud/RestFiles.h"

#include "core/DAOService.h"
#include "core/Log.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "http/HttpError.h"
#include "cloud/RestCall.h"
#include "cloud/RestListing.h"
#include "utils/Base64.h"
#include "utils/InjectPtr.h"
#include "utils/TimeUtil.h"
#include "utils/UrlEncode.h"

#include <boost/algorithm/string/replace.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>

namespace qs::rest {

namespace {

// The service's text for a full account, matched exactly by isStorageFull. It arrives as a 400,
// which restCall throws; a 507 with the same meaning is returned as a status.
const char* const storageFull = "Would Exceed Storage limit";

// Missing-object replies to state changes in this process; never reset.
std::atomic<int> stateNotFoundCount{0};

std::string idPath(const char* prefix, CfsId id) { return prefix + std::to_string(id); }

// "docs/a.txt" gives "a.txt"; a path without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string afterLastSlash(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Never throws for a failed request: a failure is logged and gives no value, as does a reply
// without a JSON object, such as a 404, which is not logged. Callers cannot tell the two apart.
CFSObject::Opt readMetadata(const RestRequest& request, const CFSObject& parent, const char* failure) {
    try {
        const auto reply = restCall(request);
        if (reply.body.is_object()) {
            return parseCFSObject(reply.body, parent);
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("{}: {}", failure, e.what());
    }
    return std::nullopt;
}

bool isStorageFull(const http::HttpError& e) { return e.response().status == 400 && std::string(e.what()) == storageFull; }

// Id and share token of a created object from its reply headers.
void readCreated(const RestReply& reply, CreateResponse& response) {
    // "/files/123" gives the id 123. With several Location headers the last one wins, with none
    // the id keeps its initial value, and a last part that is no number makes stoll throw.
    const auto locations = reply.headerValues("Location");
    if (locations.is_array()) {
        for (const auto& location : locations) {
            response.id = std::stoll(afterLastSlash(location.get<std::string>()));
        }
    }
    response.xShareToken = firstHeaderValue(reply, "X-Share-Token");
}

// Reads the uploaded time; a member that is absent or unreadable reads as zero.
TimePoint optionalTime(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? parseServiceTime(it->get<std::string>()) : TimePoint{};
}

// A member that is absent, a text or a fraction reads as zero, so zero also stands for "not
// given".
int64_t optionalInt(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Sends a creation request and reads what all creations share.
template <typename ReadBody>
CreateResponse sendCreate(const RestRequest& request, ReadBody readBody) {
    CreateResponse response;
    // Full storage comes in two ways, as a returned 507 and as a thrown 400, and both end in the
    // same flag instead of an exception. Other rejections pass on to the caller.
    try {
        const auto reply = restCall(request);
        if (reply.status >= 200 && reply.status <= 299) {
            readCreated(reply, response);
            readBody(reply, response);
        } else if (reply.status == 507) {
            response.storageLimitExceeded = true;
        } else if (reply.status == 404) {
            // The object to be created cannot be the missing one, so a 404 is reported as the
            // parent's.
            throw std::runtime_error("Parent object not found");
        }
    } catch (const http::HttpError& e) {
        if (!isStorageFull(e)) {
            throw;
        }
        response.storageLimitExceeded = true;
    }
    return response;
}

std::string textMember(const nlohmann::json& doc, const char* name) {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object that a creation whose answer was lost made, looked for in its parent's listing: a
// child of the name, type, size and time that the request sent (other than `source`, the object a
// copy was made of); for a file that carries content, one still waiting for it (a creation makes
// it so, and its content key is the one sent: another upload to the name since then made the
// object another's), for anything else an actual one. Fills in the reply the creation would have
// given. Any failure is thrown as std::runtime_error, which restCall counts as a failed attempt.
bool findCreated(const nlohmann::json& sent, const XShareToken& parentToken, bool withContent, RestReply& reply,
                 CfsId source = 0, const crypto::Vstring& contentKey = {}) {
    try {
        // Only the type, id and share token are filled in, to address the folder for the listing.
        CFSObject parent;
        parent.setType(CFSObject::DIR);
        parent.setId(sent.at("parentId").get<CfsId>());
        parent.setShareToken(parentToken);
        // A size in the record marks a file. Records without one are matched by name and type
        // only, since size and time are not compared for them.
        const bool file = sent.contains("size");
        // Compared as time_t on both sides, because the time that was sent had been made from
        // whole seconds.
        const auto sentTime = std::chrono::system_clock::to_time_t(parseServiceTime(sent.at("lastModified").get<std::string>()));
        for (const nlohmann::json& child : getFiles<nlohmann::json>(parent, ForEachFilesParams{})) {
            const int32_t state = child.value("state", -1);
            // The defaults never equal a sent value, so an entry that lacks a name or type is
            // passed over. With source left at 0, the last test drops entries without an id.
            if (textMember(child, "name") != sent.at("name").get<std::string>() ||
                child.value("type", -1) != sent.at("type").get<int32_t>() || child.value("objectId", CfsId{0}) == source) {
                continue;
            }
            if (file && (child.value("size", uint64_t{0}) != sent.at("size").get<uint64_t>() ||
                         std::chrono::system_clock::to_time_t(parseServiceTime(textMember(child, "lastModified"))) != sentTime)) {
                continue;
            }
            CFSObject found;
            found.setState(state);
            // A file that carries content is of use only while it still waits for its upload;
            // other objects are complete as soon as they exist. Accepting the wrong state would
            // hand the caller an upload that cannot go on.
            if (withContent ? state != CFSObject::INCOMPLETE : !found.isActual()) {
                continue;
            }
            found.setId(child.at("objectId").get<CfsId>());
            found.setShareToken(textMember(child, "xShareToken"));
            // Costs one more request for the candidate, so it comes after the comparisons that
            // need only the listing.
            if (withContent && getFileDownloadInfo(found).decryptionKey != contentKey) {
                continue;
            }
            reply = RestReply();
            // A status from 200 to 299 leads sendCreate into its success branch, where readCreated
            // takes the id and share token from the headers added here.
            reply.status = 201;
            reply.headers.emplace_back("Location", idPath("/files/", found.getId()));
            if (!found.getShareToken().empty()) {
                reply.headers.emplace_back("X-Share-Token", found.getShareToken());
            }
            // Follows the two forms that postFile reads: the multipart token in Content-Location
            // when content is to be uploaded, otherwise a body with the uploaded time and version.
            if (withContent) {
                reply.headers.emplace_back("Content-Location", getMultipartToken(found));
            } else {
                reply.body = {{"uploaded", child.value("uploaded", std::string())}, {"versionId", 0}};
            }
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        // The wrapping matters: an HttpError from one of the inner requests would pass straight
        // through the outer restCall and end it, whereas a runtime_error leads to another try.
        throw std::runtime_error(fmt::format("Can't tell whether the object was created: {}", e.what()));
    }
}

// Whether a commit whose answer was lost went through: the object, which waited for its content
// (a commit is only ever sent for such an object), is no longer waiting and holds the committed
// size and content key (another upload to the name may have committed content of that size in
// the meantime). Fills in the commit's reply: its time, and the version it replaced, which is the newest
// version (a creation over content makes the old content a version). Any failure is thrown as
// std::runtime_error, which restCall counts as a failed attempt.
bool findCommitted(const CFSObject& object, const crypto::Vstring& contentKey, RestReply& reply) {
    try {
        RestRequest request;
        request.path(idPath("/files/metadata/", object.getId()));
        addHeader(request, "X-Share-Token", object.getShareToken());
        const RestReply found = restCall(request);
        // The record keeps the file's size; the commit's is the stored stream's.
        if (found.status != 200 || !found.body.is_object() ||
            found.body.value("size", uint64_t{0}) != static_cast<uint64_t>(object.getSize())) {
            return false;
        }
        CFSObject now;
        // A record without a state counts as still waiting, so the commit is sent again rather
        // than taken as done.
        now.setState(found.body.value("state", static_cast<int32_t>(CFSObject::INCOMPLETE)));
        if (!now.isActual() || getFileDownloadInfo(object).decryptionKey != contentKey) {
            return false;
        }
        CfsId replaced = 0;
        TimePoint newest{};
        // Finds the latest upload time in any listing order: with version 7 from 10:00 and version
        // 9 from 12:00 the result is 9 either way. The test for 0 accepts the first version
        // whatever its time; without versions the id stays 0.
        forEachVersions(object, [&](const CFSObject& version) {
            if (replaced == 0 || version.getUploaded() > newest) {
                replaced = version.getId();
                newest = version.getUploaded();
            }
        });
        reply = RestReply();
        reply.status = 200;
        // These are the two members that putFile reads: "uploaded", which it requires, and
        // "versionId".
        reply.body = {{"uploaded", textMember(found.body, "uploaded")}, {"versionId", replaced}};
        return true;
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Can't tell whether the content was committed: {}", e.what()));
    }
}

// Needed because restCall returns a 404 like any finished answer; without this check a change to a
// missing object would look like a success.
void throwIfNotFound(const RestReply& reply, const char* message) {
    if (reply.status == 404) {
        throw std::runtime_error(message);
    }
}

} // namespace

// An empty value means that the header is left out, so callers can pass a share token without
// testing it. Headers held in another form, null or the array, are replaced by a new object, and a
// name set twice keeps the later value.
void addHeader(RestRequest& request, const std::string& name, const std::string& value) {
    if (value.empty()) {
        return;
    }
    if (!request.headers().is_object()) {
        request.headers() = nlohmann::json::object();
    }
    request.headers()[name] = value;
}

std::string firstHeaderValue(const RestReply& reply, const std::string& name) {
    const auto values = reply.headerValues(name);
    // headerValues gives null, not an empty array, when no header matches, hence the test for an
    // array first.
    return values.is_array() && !values.empty() ? values.front().get<std::string>() : std::string();
}

CFSObject::Opt getFileMetadata(CfsId id, XShareToken token, const CFSObject& parent) {
    RestRequest request;
    request.path(idPath("/files/metadata/", id));
    addHeader(request, "X-Share-Token", token);
    return readMetadata(request, parent, "Get File Metadata failed");
}

CFSObject::Opt getFileMetadataByParentShareToken(CfsId id, const CFSObject& parent) {
    RestRequest request;
    std::string path = idPath("/files/metadata/", id);
    // The parent's id and its token go together: for object 12 in folder 5 the path becomes
    // "/files/metadata/12?parentId=5". Without a token the request is the plain one by id.
    if (!parent.getShareToken().empty()) {
        path += "?parentId=" + std::to_string(parent.getId());
        addHeader(request, "X-Parent-Share-Token", parent.getShareToken());
    }
    request.path(path);
    return readMetadata(request, parent, "Get File Metadata by Id failed");
}

// Returns the objects along the path, each parsed with the one before it as its parent, so the
// reply's order matters. A failure is logged and not thrown: the chain is then empty, or holds
// what was parsed before the failure.
std::list<CFSObject> getFileMetadata(Path_cref path, std::optional<time_t> lastModified) {
    std::list<CFSObject> chain;
    try {
        RestRequest request;
        // A single attempt: a service error or transport failure ends the look-up at once instead
        // of blocking the caller through the back-off.
        request.path("/files/metadata/ids?path=" + urlEncode(path.string())).attempts(1);
        if (lastModified) {
            addHeader(request, "X-Last-Modified-ISO", toIsoString(*lastModified));
        }
        const auto reply = restCall(request);
        if (reply.body.is_array()) {
            for (const auto& doc : reply.body) {
                chain.push_back(parseCFSObject(doc, chain.empty() ? CFSObject() : chain.back()));
            }
        }
    } catch (const std::exception& e) {
        QS_LOG_ERROR("Get File Metadata by path failed: {}", e.what());
    }
    return chain;
}

std::string getObjectPath(CfsId id, XShareToken token) {
    RestRequest request;
    request.path(idPath("/files/metadata/path/", id));
    addHeader(request, "X-Share-Token", token);
    // Unlike the metadata reads above, this passes failures on: at() throws for the null body of a
    // 404 and for a missing "objectPath".
    return restCall(request).body.at("objectPath").get<std::string>();
}

nlohmann::json getFileMetadataSize(const CFSObject& object) {
    RestRequest request;
    request.path(idPath("/files/metadata/size/", object.getId()));
    addHeader(request, "X-Share-Token", object.getShareToken());
    return restCall(request).body;
}

// Renames the cloud object to the last part of its trunk path, so the caller must have put the new
// path into the object before this call.
void putFileMetadataName(const CFSObject& object) {
    RestRequest request;
    request.method("PUT")
        .path(idPath("/files/metadata/name/", object.getId()))
        .body({{"name", afterLastSlash(object.getTrunkPath().string())}});
    addHeader(request, "X-Share-Token", object.getShareToken());
    throwIfNotFound(restCall(request), "Object not found in cloud");
}

// Moves the object to the parent it already names: the new parent id has to be set in it
// beforehand.
void putFileMetadataParent(const CFSObject& object) {
    RestRequest request;
    request.method("PUT")
        .path(idPath("/files/metadata/parent/", object.getId()))
        .body({{"parentId", object.getParentId()}});
    addHeader(request, "X-Share-Token", object.getShareToken());
    throwIfNotFound(restCall(request), "Object not found in the cloud");
}

void putFileMetadataState(const CFSObject& object) {
    RestRequest request;
    request.method("PUT")
        .path(idPath("/files/metadata/state/", object.getId()))
        .body({{"newState", object.getState()}});
    addHeader(request, "X-Share-Token", object.getShareToken());
    if (restCall(request).status != 404) {
        return;
    }
    // Many objects gone from the cloud mean the local picture is stale: rebuild it from scratch.
    if (!SdkMode.toBoolCached() && ++stateNotFoundCount == 52) {
        svc<db::DAOService>()->markBadDatabase();
        QS_LOG_INFO("Local DB outdated. Restarting to re-populate local DB");
        platform::exitApplication(0);
    }
    throw std::runtime_error("Object not found in cloud");
}

CreateResponse postFile(const CreateInfo& info) {
    const CFSObject& object = info.cfsObject;
    // "C-drive/docs/a.txt" becomes "C:/docs/a.txt". The name below is taken from the converted
    // path, so the top folder "C-drive" is created under the name "C:".
    const std::string cloudPath = boost::algorithm::replace_all_copy(object.getTrunkPath().string(), "-drive", ":");
    nlohmann::json record = {{"parentId", object.getParentId()},
                           {"name", afterLastSlash(cloudPath)},
                           {"cloudPath", cloudPath},
                           {"localPath", object.getLocalPath().string()},
                           {"type", object.getType()},
                           {"lastModified", toIsoString(std::chrono::system_clock::to_time_t(object.getLastModified()))}};
    nlohmann::json body = nlohmann::json::object();
    if (!info.encryptedHashKey.empty()) {
        body["encryptedHashKey"] = crypto::toString(util::base64Encode(info.encryptedHashKey));
    }
    if (object.isFile()) {
        record["size"] = object.getSize();
    }
    // The record is complete at this point, size included; findCreated later compares the children
    // of the folder with exactly this part of the body.
    body["cfsObject"] = std::move(record);
    RestRequest request;
    request.method("POST").path("/files");
    addHeader(request, "X-Parent-Share-Token", info.parentShareToken);
    if (info.encryptedSize != 0) {
        body["encryptedSize"] = info.encryptedSize;
    }
    if (!info.sha1Signature.empty()) {
        body["sha1Signature"] = crypto::toString(util::base64Encode(info.sha1Signature));
    }
    if (!info.eTag.empty()) {
        body["eTag"] = info.eTag;
    }
    if (!info.multipartETag.empty()) {
        body["multipartETag"] = info.multipartETag;
    }
    // A nonzero encrypted size marks a creation with content: the recipe tells how the stored
    // stream was made from the file. Folders and files without content send neither.
    if (info.encryptedSize != 0) {
        body["recipe"] = {{"tokenMethod", tokenMethodToString(info.tokenMethod)},
                          {"cryptoMethod", cryptoMethodToString(info.cryptoMethod)},
                          {"compression", isCompressedTokenMethod(info.tokenMethod)}};
    }
    // Decides what the look-up accepts: with content an object still waiting for its upload,
    // without it an actual one.
    const bool withContent = body.contains("encryptedSize");
    // The captures are copies, since the look-up is kept inside the request and runs during later
    // attempts. They must be taken before the body is moved away below, or the record would be
    // gone.
    request.createdLookup([sent = body["cfsObject"], token = info.parentShareToken, withContent,
                           key = info.encryptedHashKey](RestReply& reply) {
        return findCreated(sent, token, withContent, reply, 0, key);
    });
    request.body(std::move(body));
    return sendCreate(request, [](const RestReply& reply, CreateResponse& response) {
        const auto locations = reply.headerValues("Content-Location");
        // With Content-Location the content still has to be uploaded and the caller gets the token
        // for it. Without it the object is finished, and the body gives its time and the version
        // it replaced.
        if (locations.is_array() && !locations.empty()) {
            response.contentLocation = locations.front().get<std::string>();
        } else if (reply.body.is_object()) {
            response.version = VersionData{false, optionalTime(reply.body, "uploaded"),
                                           optionalInt(reply.body, "versionId"), false};
        }
    });
}

CreateResponse postFilesCopy(const CopyInfo& info) {
    nlohmann::json body = {{"objectId", info.objectId},
                           {"parentId", info.parentId},
                           {"name", boost::algorithm::replace_all_copy(info.name, "-drive", ":")}};
    if (!info.xShareToken.empty()) {
        body["xShareToken"] = info.xShareToken;
    }
    // The copy is the source's file under the new name in the folder.
    const nlohmann::json copy = {{"parentId", info.parentId},
                                 {"name", body["name"]},
                                 {"type", info.type},
                                 {"size", info.size},
                                 {"lastModified", toIsoString(std::chrono::system_clock::to_time_t(info.lastModified))}};
    RestRequest request;
    request.method("POST").path("/files/copy").body(std::move(body));
    // The source's id is passed along so that the source itself, if it lies in the same folder, is
    // not taken for its copy. Content is not expected, so the look-up wants an actual object.
    request.createdLookup([copy, token = info.parentShareToken, source = info.objectId](RestReply& reply) {
        return findCreated(copy, token, false, reply, source);
    });
    // Two tokens are in play: this header opens the target folder, while "xShareToken" in the body
    // belongs to the source.
    addHeader(request, "X-Parent-Share-Token", info.parentShareToken);
    return sendCreate(request, [](const RestReply& reply, CreateResponse& response) {
        if (reply.body.is_object()) {
            // Only the time is read from a copy's reply; the version id is fixed at 0.
            response.version = VersionData{false, optionalTime(reply.body, "uploaded"), 0, false};
        }
    });
}

// Commits uploaded content to the object that postFile created. Refusals that concern the object
// or the uploaded data come back as flags in the response; other failures are thrown.
CommitCreateResponse putFile(const CommitInfo& info) {
    const CFSObject& object = info.cfsObject;
    RestRequest request;
    request.method("PUT")
        .path(idPath("/files/", object.getId()))
        .body({{"eTag", info.eTag},
               {"multipartETag", info.multipartETag},
               {"size", info.size},
               {"cloudPath", object.getTrunkPath().string()},
               {"localPath", object.getLocalPath().string()}});
    addHeader(request, "X-Share-Token", object.getShareToken());
    // Holds its own copy of the object and key, as the look-up belongs to the request and not to
    // info.
    request.createdLookup([object, key = info.contentKey](RestReply& reply) {
        return findCommitted(object, key, reply);
    });
    CommitCreateResponse response;
    try {
        const auto reply = restCall(request);
        if (reply.body.is_object()) {
            response.uploaded = parseServiceTime(reply.body.at("uploaded").get<std::string>());
            response.versionId = optionalInt(reply.body, "versionId");
        }
        response.rejected = reply.status == 404;
    } catch (const http::HttpError& e) {
        const std::string text = e.what();
        if (isStorageFull(e)) {
            // Kept apart from rejected: here the account lacks room, while the texts below and a
            // 404 say that the object or the uploaded content does not fit the commit.
            response.storageLimitExceeded = true;
        } else if (text == "Invalid ObjectId" || text == "S3 File not found" || text == "ETag mismatch" ||
                   text == "Size mismatch") {
            response.rejected = true;
        } else {
            throw;
        }
    }
    return response;
}

std::string getMultipartToken(const CFSObject& object) {
    RestRequest request;
    request.path(idPath("/files/metadata/multiparttoken/", object.getId()));
    addHeader(request, "X-Share-Token", object.getShareToken());
    const auto reply = restCall(request);
    // A reply without a JSON object, a 404 for instance, is taken as an upload that can no longer
    // go on. findCreated passes this failure on as an attempt that failed.
    if (!reply.body.is_object()) {
        throw std::runtime_error("Multi-part upload expired");
    }
    return reply.body.at("multiPartToken").get<std::string>();
}

namespace {

// The members of a download information reply, read as the text streams by: no document is
// built for a reply whose few members are all that is wanted. Members of nested objects other
// than "recipe" are passed over.
class DownloadInfoReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Set only by an object at the top level. It stays false when the reader was never called,
    // which is how getFileDownloadInfo notices a reply without JSON.
    bool isObject = false;
    std::optional<std::string> url;
    // Optional, so that an empty array (present, no bytes) differs from a missing member, which
    // member() reports by name.
    std::optional<crypto::Vstring> decryptionKey;
    bool hasRecipe = false;
    std::optional<std::string> cryptoMethod;
    std::optional<std::string> tokenMethod;
    std::optional<int64_t> delay;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    // The parser reports negative numbers here and the others through number_unsigned, so both
    // have to lead to integer().
    bool number_integer(number_integer_t number) override { return integer(number); }
    bool number_unsigned(number_unsigned_t number) override { return integer(static_cast<int64_t>(number)); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& text) override {
        // The depth is tested along with the name: a "url" inside a nested object is at depth 2 or
        // more and is ignored.
        if (depth_ == 1 && key_ == "url") {
            url = std::move(text);
        } else if (depth_ == 2 && inRecipe_ && key_ == "cryptoMethod") {
            cryptoMethod = std::move(text);
        } else if (depth_ == 2 && inRecipe_ && key_ == "tokenMethod") {
            tokenMethod = std::move(text);
        }
        return value();
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // For {"recipe":{"tokenMethod":"x"}} the outer brace sets isObject and depth 1. The inner
        // brace finds key "recipe" at depth 1, sets inRecipe_ and goes to depth 2, where string()
        // accepts "tokenMethod".
        if (depth_ == 0 && !inKeyArray_) {
            isObject = true;
        } else if (depth_ == 1 && key_ == "recipe") {
            hasRecipe = true;
            inRecipe_ = true;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override {
        // Lowered before the test: back at depth 1, the nested object that just closed may have
        // been the recipe, so its flag ends here.
        --depth_;
        if (depth_ == 1) {
            inRecipe_ = false;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1 && key_ == "decryptionKey") {
            // Creates the empty key before the first number arrives; integer() then appends to it
            // at depth 2.
            decryptionKey.emplace();
            inKeyArray_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) {
            inKeyArray_ = false;
        }
        return true;
    }
    // Throws instead of returning false, so that malformed text leaves the body reader as an
    // exception and restCall repeats the request.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        throw std::runtime_error(error.what());
    }

private:
    bool integer(int64_t number) {
        // Numbers directly inside the key array are its elements, appended in order and narrowed
        // to the element type. Numbers in deeper nesting are ignored.
        if (depth_ == 2 && inKeyArray_) {
            decryptionKey->push_back(static_cast<crypto::VstringValueType>(number));
        } else if (depth_ == 1 && key_ == "delay") {
            delay = number;
        }
        return true;
    }
    // Returning true lets the parser go on; false would stop it before the remaining members are
    // read.
    bool value() { return true; }

    // Number of objects and arrays now open: 0 before the text starts, 1 among the members of the
    // reply, 2 inside "recipe" or the key array.
    int depth_ = 0;
    // The name read last. It is not restored when a nested object closes, which does no harm
    // because the next member brings its own name first.
    std::string key_;
    bool inRecipe_ = false;
    bool inKeyArray_ = false;
};

template <typename T>
const T& member(const std::optional<T>& value, const char* name) {
    // Turns a missing member into an error that names it, so that no download starts with an
    // incomplete recipe or key.
    if (!value) {
        throw std::runtime_error(fmt::format("Download information without \"{}\"", name));
    }
    return *value;
}

} // namespace

FileDownloadInfo getFileDownloadInfo(const CFSObject& object) {
    RestRequest request;
    request.path(idPath("/files/downloadinfo/", object.getId()));
    addHeader(request, "X-Share-Token", object.getShareToken());
    DownloadInfoReader read;
    request.bodyReader([&read](const std::string& text) {
        // The reader can run once for each answered attempt. Starting afresh keeps members of a
        // reply that broke off midway from mixing with those of the next.
        read = DownloadInfoReader();
        nlohmann::json::sax_parse(text, &read);
    });
    FileDownloadInfo info;
    const auto reply = restCall(request);
    // A frozen object has no content to fetch yet, so the method returns before it requires url,
    // key and recipe. A "delay" of 90 becomes 90 minutes; if it is absent or 0, info.delay keeps
    // its initial value.
    if (reply.status == 202) {
        info.frozen = true;
        const int64_t minutes = read.isObject ? read.delay.value_or(0) : 0;
        if (minutes != 0) {
            info.delay = std::chrono::minutes(minutes);
        } else {
            QS_LOG_TRACE("Object is frozen but 'delay' field is not found in the GET /files/downloadinfo/{} response",
                         object.getId());
        }
        return info;
    }
    // Also the way a 404 ends: restCall returns it without calling the reader, so nothing was
    // read.
    if (!read.isObject) {
        throw std::runtime_error("Object metadata unavailable");
    }
    info.decryptionKey = member(read.decryptionKey, "decryptionKey");
    // Tested before its members, so the error names the missing recipe and not the first member
    // looked for in it.
    if (!read.hasRecipe) {
        throw std::runtime_error("Download information without \"recipe\"");
    }
    info.cryptoMethod = stringToCryptoMethod(member(read.cryptoMethod, "cryptoMethod"));
    info.tokenMethod = stringToTokenMethod(member(read.tokenMethod, "tokenMethod"));
    info.url = member(read.url, "url");
    return info;
}

} // namespace qs::rest
