#pragma once
// The engine's service commands (-i, -a, -k, -R) run against the stand-in service manager of the
// test build, for the life of the object: its unit files in a folder of the test, the service's
// own folders (service mode) below the test's PROGRAMDATA, and an empty folder for the
// administrator's configuration file that "-i -c <conf>" installs. Header only.

#include "tests/support/ProcessSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <string>

namespace qs::test {

struct ServiceCommandResult {
    // Standard output and standard error together.
    std::string output;
    int code = -1;
};

struct StandinService {
    TempDir dir;
    ScopedEnv manager{"QS_SERVICE_MANAGER", "standin"};
    ScopedEnv units{"QS_SERVICE_DIR", (dir / "units").string()};
    ScopedEnv programData{"PROGRAMDATA", (dir / "programdata").string()};
    const Path conf = dir / "conf";

    StandinService() { boost::filesystem::create_directories(conf); }

    Path configFile() const { return conf / "Quillstone-Core.config"; }
    Path unitFile() const { return dir / "units" / "Quillstone.service"; }
    // The application folder of the service's engine.
    Path appRoot() const { return dir / "programdata" / "Quillstone" / "Quillstone"; }
    int supervisorPid() const { return std::stoi(readFile(dir / "units" / "Quillstone.service.pid")); }

    // The engine program run once with these options, as the shell reads them.
    static ServiceCommandResult command(const std::string& options) {
        ServiceCommandResult result;
        result.output = runCommand("'" + engineProgramPath() + "' " + options + " </dev/null 2>&1", &result.code);
        return result;
    }
};

} // namespace qs::test
