// The engine's own DNS client resolves the service's REST host name and fails cleanly for a name
// under a top-level domain that does not exist. It asks the resolvers of the FallbackDnsServers
// setting; Boost.Test's own arguments after "--" (key=value items) are the cases' run arguments,
// so a run can point them at a resolver of its choice.
#include "core/Resolver.h"
#include "core/SettingsManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/test/unit_test.hpp>

#include <string>

namespace {

const std::string restHostName = "api.quillstone.example";

void resolverSettings() {
    auto& master = boost::unit_test::framework::master_test_suite();
    qs::svc<qs::SettingsManager>()->clear();
    qs::svc<qs::SettingsManager>()->fillRunArgs(master.argc, master.argv);
}

} // namespace

BOOST_AUTO_TEST_CASE(FallbackResolverPositiveTest) {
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
