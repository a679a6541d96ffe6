#pragma once
// The account the command-line tables run against: one tenant of the stand-in cloud service with
// the account "u"/"p" holding /a.txt (a file, "abc"), /dir (a folder) and /dir/f.txt ("def"), an
// application folder of its own and a local folder holding up.txt; the seeding's requests are
// cleared, so a test counts only its own.

#include "tests/support/FakeCloud.h"
#include "tests/support/TestSupport.h"

#include <string>

namespace qs::test {

struct CliTenant {
    FakeCloud cloud;
    TempDir appRoot;
    TempDir local;

    CliTenant() {
        cloud.addAccount("u", "p");
        cloud.seed({{"accounts",
                     {{{"userName", "u"},
                       {"objects",
                        {{{"parent", "root"}, {"name", "a.txt"}, {"size", 3}, {"content", "YWJj"}},
                         {{"parent", "root"}, {"name", "dir"}, {"ref", "dir"}},
                         {{"parent", "dir"}, {"name", "f.txt"}, {"size", 3}, {"content", "ZGVm"}}}}}}}});
        writeFile(local / "up.txt", "up");
        cloud.clearRequests();
    }
};

} // namespace qs::test
