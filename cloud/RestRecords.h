#pragma once
// Values the cloud REST routes exchange with the rest of the engine: the method names of stored
// content (also the wire vocabulary and the names kept in the multipart upload table), the inputs
// and results of object creation, copy, commit and download, sync shares and sync events, the
// folder-listing parameters, and the readers that turn the service's JSON objects into them.
// Plain structures; the readers are pure functions, safe from any thread.

#include "core/CFSObject.h"
#include "core/RestMethods.h"
#include "utils/Types.h"
#include "utils/Vstring.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>

namespace qs {

// One sync event as the service reports it and the sync table keeps it.
struct SyncEvent {
    using Opt = std::optional<SyncEvent>;
    using List = std::list<SyncEvent>;

    CfsId id = 0;
    CfsId objId = 0;
    CfsId parentId = 0;
    int32_t type = 0;
    XShareToken xShareToken;
};

struct ForEachFilesParams {
    enum Include : int32_t { ALL = 0, ACTIVE = 1, ALL_EXCEPT_VERSIONS = 2 };
    enum Order : int32_t { ASC = 0, DESC = 1 };
    enum OrderBy : int32_t { NAME = 0, UPLOADED = 1, SIZE = 2 };

    // 0: none; otherwise sent as "X-Last-Modified-ISO".
    time_t lastModified = 0;
    uint64_t first = 0;
    // 0: open-ended, the listing pages on by itself.
    uint64_t last = 0;
    int32_t include = ALL;
    int32_t order = ASC;
    int32_t orderBy = NAME;
};

namespace rest {

// TokenX500KCompressed and TokenNoneCompressed.
bool isCompressedTokenMethod(TokenMethod method);

struct VersionData {
    bool flag = false;
    TimePoint uploaded{};
    int64_t versionId = 0;
    bool secondFlag = false;
};

struct CreateInfo {
    explicit CreateInfo(const CFSObject& object) : cfsObject(object) {}

    const CFSObject& cfsObject;
    // 0: no content recipe is sent.
    uint64_t encryptedSize = 0;
    TokenMethod tokenMethod = TokenNone;
    CryptoMethod cryptoMethod = CryptoNone;
    crypto::Vstring encryptedHashKey;
    crypto::Vstring sha1Signature;
    std::string parentShareToken;
    std::string eTag;
    std::string multipartETag;
};

struct CreateResponse {
    CfsId id = 0;
    XShareToken xShareToken;
    std::optional<std::string> contentLocation;
    std::optional<VersionData> version;
    bool storageLimitExceeded = false;
};

struct CopyInfo {
    CfsId objectId = 0;
    XShareToken xShareToken;
    CfsId parentId = 0;
    std::string name;
    XShareToken parentShareToken;
    // What the copy carries of its source, to find it when the answer to the request was lost
    // (a copy never found so is made again).
    int32_t type = 0;
    uint64_t size = 0;
    TimePoint lastModified{};
};

struct CommitInfo {
    CommitInfo(const CFSObject& object, uint64_t size, std::string eTag, std::string multipartETag,
               crypto::Vstring contentKey)
        : cfsObject(object), size(size), eTag(std::move(eTag)), multipartETag(std::move(multipartETag)),
          contentKey(std::move(contentKey)) {}

    const CFSObject& cfsObject;
    uint64_t size = 0;
    std::string eTag;
    std::string multipartETag;
    // The key of the content being committed (the creation's encryptedHashKey): a commit whose
    // answer was lost is taken as done only when the object holds this content.
    crypto::Vstring contentKey;
};

struct CommitCreateResponse {
    bool rejected = false;
    TimePoint uploaded{};
    int64_t versionId = 0;
    bool storageLimitExceeded = false;
};

struct FileDownloadInfo {
    std::string url;
    // When a frozen object becomes available; whole minutes.
    std::optional<std::chrono::minutes> delay;
    crypto::Vstring decryptionKey;
    CryptoMethod cryptoMethod = CryptoUnknown;
    TokenMethod tokenMethod = TokenNone;
    bool frozen = false;

    bool isNotEncrypted() const { return cryptoMethod == CryptoNone; }
    bool isUserKey() const { return cryptoMethod == CryptoUserBin3DESKey || cryptoMethod == CryptoUserBinKey; }
    bool isUserBinKey() const { return cryptoMethod == CryptoUserBinKey; }
    // "DES-EDE3"; otherwise the content is "AES256".
    bool isTripleDes() const { return cryptoMethod == CryptoUserBin3DESKey || cryptoMethod == CryptoQSV3DESKey; }
    bool isCompressed() const { return isCompressedTokenMethod(tokenMethod); }
    // Plaintext length after which the cipher restarts; 0 is one run. Throws std::runtime_error
    // "Unsupported TokenMethod {n}" for a method that has none.
    size_t tokenSize() const;
};

struct SyncShare {
    using Callback = std::function<void(const SyncShare&, const nlohmann::json&)>;

    int64_t id = 0;
    int64_t sharedObjectId = 0;
    int permissions = 0;
    int state = 0;
    std::string shareeEmail;
    std::string message;
    std::string xShareToken;
    std::string objectName;
    std::string updated;
    bool isOwner = false;
};

// Reads one object of the service strictly (a missing key or a wrong JSON type throws the JSON
// library's exception) under its parent folder; a default parent when there is none.
CFSObject parseCFSObject(const nlohmann::json& doc, const CFSObject& parent);
SyncShare parseSyncShare(const nlohmann::json& doc);
SyncEvent parseSyncEvent(const nlohmann::json& doc);

// An ISO 8601 UTC text of the service ("Z" optional) as a time point; the epoch when unreadable.
TimePoint parseServiceTime(const std::string& text);

} // namespace rest
} // namespace qs
