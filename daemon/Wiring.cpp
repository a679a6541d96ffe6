#include "daemon/Wiring.h"

#include "daemon/JobConfiguration.h"
#include "transfer/Wiring.h"

#include <mutex>

namespace qs {

void wireDaemonLayer() {
    wireTransferLayer();
    static std::once_flag wired;
    std::call_once(wired, [] { connectJobHolderCounting(); });
}

} // namespace qs
