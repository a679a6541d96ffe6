#pragma once
// Paged listings of the cloud REST service. A folder's children come in pages chosen by a
// "Range: objects=a-b" request header; the reply's "Content-Range" says whether more follow
// ("objects a-b/*") or this was the last page ("objects a-b/total").
//
// getFiles sends nothing until an iterator is made; each iterator pages on its own and holds one
// page. A failed page is logged and thrown out of begin()/operator++ (or out of forEachVersions);
// so is (std::runtime_error naming the REST address) a page that is not the service's: a success
// without a JSON list, a failure status other than 404, or a 404 of a root (the roots always
// exist; a 404 of another folder reads as an empty, removed folder);
// an element the reader cannot read throws the JSON library's exception. Instantiated for
// qs::CFSObject and for the service's raw JSON objects.

#include "core/GenRange.h"
#include "cloud/RestRecords.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace qs::rest {

template <typename T>
GenRange<T> getFiles(const CFSObject& folder, ForEachFilesParams params);

extern template GenRange<CFSObject> getFiles<CFSObject>(const CFSObject&, ForEachFilesParams);
extern template GenRange<nlohmann::json> getFiles<nlohmann::json>(const CFSObject&, ForEachFilesParams);

// Calls back with every version of the object, each carrying the object's own paths.
void forEachVersions(const CFSObject& object, const CFSObject::Callback& callback,
                     std::optional<time_t> lastModified = std::nullopt);

// The index after a page from its "Content-Range" text; 0 when this was the last page, when the
// text is empty, or (logged as a warning with `what`) when it is malformed.
uint64_t nextPageStart(const std::string& contentRange, const char* what);

} // namespace qs::rest
