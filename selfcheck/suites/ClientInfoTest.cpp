// The client identity service forgets its cached description without failing, also when the
// run arguments hold no settings at all.
#include "cloud/ClientInfo.h"
#include "core/SettingsManager.h"
#include "utils/InjectPtr.h"

#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_CASE(windowsStub) {
    using namespace qs;
    const char* arguments[] = {"/quillstone"};
    svc<SettingsManager>()->clear();
    svc<SettingsManager>()->fillRunArgs(1, arguments);
    BOOST_CHECK_NO_THROW(svc<ClientInfo>()->reset());
}
