#include "daemon/OldObjectsByAgeHandler.h"

// Placeholder: the pass is being written; callers can already link against it.
class OldObjectsByAgeHandler::Impl {};

OldObjectsByAgeHandler::OldObjectsByAgeHandler() = default;

OldObjectsByAgeHandler::~OldObjectsByAgeHandler() = default;

void OldObjectsByAgeHandler::scheduleSoon() {}

void OldObjectsByAgeHandler::runOnce() {}
