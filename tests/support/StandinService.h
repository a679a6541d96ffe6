#pragma once
// The engine's service commands (-i, -a, -k, -R) run against the stand-in service manager of the
// test build, for the life of the object: its unit files in a folder of the test, the service's
// own folders (service mode) below the test's PROGRAMDATA, and an empty folder for the
// administrator's configuration file that "-i -c <conf>" installs. Header only.

#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>

namespace qs::test {

struct StandinService {
    TempDir dir;
    ScopedEnv manager{"QS_SERVICE_MANAGER", "standin"};
    ScopedEnv units{"QS_SERVICE_DIR", (dir / "units").string()};
    ScopedEnv programData{"PROGRAMDATA", (dir / "programdata").string()};
    const Path conf = dir / "conf";

    StandinService() { boost::filesystem::create_directories(conf); }

    Path configFile() const { return conf / "Quillstone-Core.config"; }
};

} // namespace qs::test
