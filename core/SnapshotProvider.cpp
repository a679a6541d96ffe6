/*
 * Gives the destructors of the two snapshot interfaces their single definition.
 */
#include "core/SnapshotProvider.h"

namespace qs {

VolumeSnapshot::~VolumeSnapshot() = default;
SnapshotProvider::~SnapshotProvider() = default;

} // namespace qs
