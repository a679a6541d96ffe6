#pragma once
// Settings of the runtime layer that several subsystems read (account registration, cloud access,
// engine control). They are declared here, once, so that every reader uses the same object and
// the help text lists them whichever of those modules a program links.

#include "core/Setting.h"

namespace qs::settings {

// "252" for an application named "plinthArchive", else "304".
extern Setting campaignId;
extern Setting monitorConfigChanges;
extern Setting auth;
// "Yes" when UserID has a value, else "No".
extern Setting cloudReadOnly;

} // namespace qs::settings
