#pragma once
// The process-wide channel of human-readable progress and status messages (one JSON value per
// message) that batch runs print. Nothing is printed unless a slot is connected; slots run on
// the publishing thread.

#include <boost/signals2/signal.hpp>
#include <nlohmann/json_fwd.hpp>

namespace qs {

extern boost::signals2::signal<void(const nlohmann::json&)> batchOutputSignal;

} // namespace qs
