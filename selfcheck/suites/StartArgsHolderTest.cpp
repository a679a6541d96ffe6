// One engine command line: a combined option group, a key=value item that stops option parsing,
// and the cli tail with its own options and a Cyrillic path.
#include "core/SettingsManager.h"
#include "core/StartArgsHolder.h"
#include "utils/StartArgs.h"

#include <boost/test/unit_test.hpp>

#include <string>
#include <vector>

BOOST_AUTO_TEST_CASE(StartArgsHolderTest) {
    using namespace qs;
    svc<SettingsManager>()->clear();
    // The command line as the system hands it over, split into arguments.
    const std::vector<std::string> arguments = splitCommandLine("app -bv some=a -t cli ls -v русский");
    std::vector<const char*> pointers;
    for (const auto& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);
    StartArgsHolder sah(static_cast<int>(arguments.size()), pointers.data());
    BOOST_CHECK(sah.backupConfig == true);
    BOOST_CHECK(sah.verboseMode == true);
    BOOST_CHECK(sah.daemonMode == false);
    BOOST_CHECK(sah.cliArgs.command == "ls");
    BOOST_CHECK(sah.cliArgs.includeArchives == false);
    BOOST_CHECK(sah.cliArgs.includeVersions == true);
    BOOST_CHECK(sah.cliArgs.sourcePath == "русский");
}
