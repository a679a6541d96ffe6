#pragma once
// The engine's own DNS client, used by the HTTP client when the system resolver fails or when
// the InternalDns setting asks for it. It sends an A query over UDP to a list of public
// resolvers (the FallbackDnsServers setting), one after the other, each given 1 s, and turns the
// IPv4 addresses of the first usable answer into TCP endpoints.
//
// A reply counts only when it comes from the server just asked (address and port), carries the
// query's random transaction id and the response flag, and repeats the question; anything else
// is ignored until that server's time is up. Malformed replies (truncated, names that loop or
// grow too long) are rejected without reading outside the datagram.
//
// Blocking: each call runs a private I/O context and keeps no state between calls, so calls from
// several threads share nothing. Include only where resolving is done: this pulls in Asio.

#include <boost/asio/ip/basic_resolver_query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qs {

using TcpResolverQuery = boost::asio::ip::basic_resolver_query<boost::asio::ip::tcp>;
using TcpResolverResults = boost::asio::ip::tcp::resolver::results_type;

struct FallbackResolverOptions {
    // Asked in this order.
    std::vector<boost::asio::ip::udp::endpoint> servers;
    // How long each server has to answer.
    std::chrono::milliseconds timeout{1000};
};

// Resolves the query's host name to its IPv4 addresses, each with the port read from the
// query's service text as a decimal number (text that is no number gives port 0). The I/O
// context is not used. On return either error is clear and the results hold the endpoints of
// the first usable answer (none when that answer held only other record types), or error holds
// the failure and the results are empty: host_not_found when every server failed,
// invalid_argument for a host name that cannot be put into a query. Throws
// boost::system::system_error "open" when no UDP socket can be opened.
TcpResolverResults resolve(boost::asio::io_context& ioContext, const TcpResolverQuery& query,
                           boost::system::error_code& error);

// The same with the servers and time-out given instead of the setting's.
TcpResolverResults resolve(const TcpResolverQuery& query, boost::system::error_code& error,
                           const FallbackResolverOptions& options);

// The servers of a list text (the FallbackDnsServers setting, by default "1.1.1.1 1.0.0.1 8.8.8.8
// 8.8.4.4"): items "address" or "address:port" (IPv4; port 53 when absent)
// separated by blanks, commas or semicolons. Unreadable items are skipped with a warning.
std::vector<boost::asio::ip::udp::endpoint> parseDnsServers(const std::string& text);

} // namespace qs
