#pragma once
// The platform defaults every process starts from: where the application root, configuration,
// temporary, variable and log folders lie, and the modes that hold when nothing else says
// otherwise. The settings manager calls fillDefaults whenever it rebuilds its defaults.

#include "utils/Types.h"

#include <functional>
#include <string>

namespace qs::platform {

using DefaultsReader = std::function<std::string(const std::string& key)>;
using DefaultsSetter = std::function<void(const std::string& key, const std::string& value)>;
using DeviceInfoSink = std::function<void(std::string key, std::string value)>;
// Produces the device information (operating-system facts and the "deviceinfo" hook's pairs).
using DeviceInfoSource = std::function<void(const DeviceInfoSink& sink)>;

// When not empty, the default of AppRoot (the self-check runner points it at its own folder).
// Set it before the settings manager computes its defaults.
extern Path appRootOverride;

// Writes the defaults through setter. readDefaults is not used; readCurrent gives a key's current
// value (ServiceMode decides the folder layout). Device information is gathered once per process
// and replayed on later calls.
void fillDefaults(const DefaultsReader& readDefaults, const DefaultsSetter& setter, const DefaultsReader& readCurrent);

// Replaces the device-information source (by default fillDeviceInfo of core/Platform.h) and
// forgets what an earlier source gave. With an empty one no device information reaches the
// defaults.
void setDeviceInfoSource(DeviceInfoSource source);

// The service's application root, the default AppRoot in service mode:
// $PROGRAMDATA/<productName>/<internalName> (/var/lib/... without PROGRAMDATA).
Path serviceAppRoot();

// Outside service mode, with no AppRoot given, fillDefaults makes the run's root folder with
// mkdtemp in the system temporary folder ("<internalName>_XXXXXX", 0700). removeRunFolder removes
// it with everything in it (at exit, and on the planned and signalled exits that skip exit
// handlers); runFolder tells which it is (empty when none was made).
void removeRunFolder();
Path runFolder();
// A folder of this run's own for temporary files, for runs that would otherwise put them straight
// into the shared temporary folder temp: the run's folder when fillDefaults made one, else a new
// one made the same way in temp. removeRunFolder removes it like the run's folder.
Path privateTempFolder(const Path& temp);

} // namespace qs::platform
