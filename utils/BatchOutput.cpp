/*
 * Defines the one signal object that publishers and listeners share.
 */
#include "utils/BatchOutput.h"

#include <nlohmann/json.hpp>

namespace qs {

boost::signals2::signal<void(const nlohmann::json&)> batchOutputSignal;

} // namespace qs
