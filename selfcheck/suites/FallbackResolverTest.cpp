// The engine's own DNS client resolves the service's REST host name and fails cleanly for a name
// under a top-level domain that does not exist. It asks the resolvers of the FallbackDnsServers
// setting; Boost.Test's own arguments after "--" (key=value items) are the cases' run arguments,
// so a run can point them at a resolver of its choice.
#include "core/Resolver.h"
#include "core/SettingsManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>

#include <iostream>
#include <string>
#include <string_view>

namespace {

const std::string restHostName = "api.quillstone.example";

void resolverSettings() {
    auto& master = boost::unit_test::framework::master_test_suite();
    qs::svc<qs::SettingsManager>()->clear();
    qs::svc<qs::SettingsManager>()->fillRunArgs(master.argc, master.argv);
}

// The service's host name resolves only through a resolver that knows it: without one named on
// the run's own command line the case would need the public internet, which a machine may not
// reach. Skipped then, with a line that says why.
boost::test_tools::assertion_result resolverGiven(boost::unit_test::test_unit_id) {
    auto& master = boost::unit_test::framework::master_test_suite();
    for (int i = 1; i < master.argc; ++i) {
        if (std::string_view(master.argv[i]).starts_with("FallbackDnsServers=")) {
            return true;
        }
    }
    std::cout << "FallbackResolverPositiveTest skipped: resolving " << restHostName
              << " needs the public internet; give FallbackDnsServers=<address:port> after \"--\" to run it"
              << std::endl;
    return false;
}

} // namespace

BOOST_AUTO_TEST_CASE(FallbackResolverPositiveTest, *boost::unit_test::precondition(resolverGiven)) {
    resolverSettings();
    boost::asio::io_context ioContext;
    boost::system::error_code ec;
    const qs::TcpResolverQuery query(restHostName, "443");
    const qs::TcpResolverResults results = qs::resolve(ioContext, query, ec);
    const qs::TcpResolverResults::iterator it = results.begin();
    const qs::TcpResolverResults::iterator itEnd;
    BOOST_CHECK(!ec);
    BOOST_CHECK(it != itEnd);
}

BOOST_AUTO_TEST_CASE(FallbackResolverNegativeTest) {
    resolverSettings();
    boost::asio::io_context ioContext;
    boost::system::error_code ec;
    const qs::TcpResolverQuery query(restHostName + "1", "443");
    const qs::TcpResolverResults results = qs::resolve(ioContext, query, ec);
    const qs::TcpResolverResults::iterator it = results.begin();
    const qs::TcpResolverResults::iterator itEnd;
    BOOST_CHECK(ec);
    BOOST_CHECK(it == itEnd);
}
