#include "core/SnapshotProvider.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qs {
namespace {

// There is no system-wide snapshot service to ask here: a file that cannot be opened cannot be
// read through a snapshot either, and its upload fails with this reason.
class NoSnapshotProvider final : public SnapshotProvider {
public:
    void setUpProcess() override {}

    std::unique_ptr<VolumeSnapshot> takeSnapshot(Path_cref mountPoint) override {
        throw std::runtime_error(
            fmt::format("Can't take a snapshot of volume {}: volume snapshots are not available on this system",
                        mountPoint.string()));
    }
};

} // namespace

std::shared_ptr<SnapshotProvider> makePlatformSnapshotProvider() {
    return std::make_shared<NoSnapshotProvider>();
}

} // namespace qs
