/*
 * Passes the start-up wiring on to the transfer layer and checks that three hooks of the lower
 * layers are in place. missingWiring asks each hook's owner and collects its sentence, and
 * requireWiring turns a list that isn't empty into one std::logic_error.
 */
#include "daemon/Wiring.h"

#include "cloud/CFSObjectSource.h"
#include "core/DAOService.h"
#include "core/FileAccessHistoryDAO.h"
#include "transfer/Wiring.h"

#include <stdexcept>

namespace qs {

void wireDaemonLayer() {
    wireTransferLayer();
}

std::vector<std::string> missingWiring() {
    std::vector<std::string> missing;
    if (!db::databaseOwnerWired()) {
        missing.emplace_back(db::kDatabaseOwnerUnwired);
    }
    if (!CFSObjectSource::folderCreationWired()) {
        missing.emplace_back(CFSObjectSource::kFolderCreationUnwired);
    }
    if (!db::FileAccessHistoryDAO::localServerProbeWired()) {
        missing.emplace_back(db::FileAccessHistoryDAO::kLocalServerProbeUnwired);
    }
    return missing;
}

void requireWiring() {
    const std::vector<std::string> missing = missingWiring();
    if (missing.empty()) {
        return;
    }
    std::string message = "The engine is not wired: ";
    for (size_t i = 0; i < missing.size(); ++i) {
        // Two gaps "A" and "B" give "The engine is not wired: A; B".
        message += (i ? "; " : "") + missing[i];
    }
    throw std::logic_error(message);
}

} // namespace qs
