#pragma once
// Routes of the cloud REST service that read and change single cloud objects: metadata by id, by
// parent share token and by path, path and size, rename, move and state change, creation with the
// content recipe, copy, commit of uploaded content, the multipart token and the download recipe.
//
// Each builds one request for restCall (which signs, retries and throws for most failure
// statuses). Unless a function says otherwise, restCall's exceptions and the JSON library's
// exceptions from reading the reply reach the caller. The metadata lookups never throw: they log
// and return an empty result. Re-entrant; the only shared state is the process-wide count of
// missing-object replies to state changes.

#include "cloud/RestCall.h"
#include "cloud/RestRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <list>
#include <optional>
#include <string>

namespace qs::rest {

// The object read under the parent; empty for a reply without an object or on any failure (logged).
CFSObject::Opt getFileMetadata(CfsId id, XShareToken token, const CFSObject& parent);
// As above; the parent's share token (when it has one) authorises the lookup.
CFSObject::Opt getFileMetadataByParentShareToken(CfsId id, const CFSObject& parent);
// The chain of objects from the top of the cloud tree down to the one the path names; one
// attempt only; on failure (logged) the part read so far.
std::list<CFSObject> getFileMetadata(Path_cref path, std::optional<time_t> lastModified = std::nullopt);
std::string getObjectPath(CfsId id, XShareToken token);
nlohmann::json getFileMetadataSize(const CFSObject& object);

// Throw std::runtime_error "Object not found in cloud" ("... in the cloud" for a move) on 404. The
// state change ends the process (exit code 0, state database marked for rebuilding) at the 52nd
// such reply of the process, unless the engine runs in SdkMode.
void putFileMetadataName(const CFSObject& object);
void putFileMetadataParent(const CFSObject& object);
void putFileMetadataState(const CFSObject& object);

// A full account is reported through storageLimitExceeded; a missing target folder throws
// std::runtime_error "Parent object not found".
CreateResponse postFile(const CreateInfo& info);
CreateResponse postFilesCopy(const CopyInfo& info);
// Storage exhaustion and the service's refusals of the object or its content come back as flags.
CommitCreateResponse putFile(const CommitInfo& info);
// Throws std::runtime_error "Multi-part upload expired" when the service has no token.
std::string getMultipartToken(const CFSObject& object);
// A frozen object comes back with `frozen` and the delay only; throws std::runtime_error "Object
// metadata unavailable" for a reply without an object, "Unknown ...Method" for a recipe it cannot
// read, and the HttpError of a refused download.
FileDownloadInfo getFileDownloadInfo(const CFSObject& object);

// Sets the request header unless the value is empty (an empty token means none and is not sent).
void addHeader(RestRequest& request, const std::string& name, const std::string& value);
// The value of the reply header (first one), empty when absent.
std::string firstHeaderValue(const RestReply& reply, const std::string& name);

} // namespace qs::rest
