// The "host:port" form of network addresses, as the command line, the CONNECT request and the
// stream proxy write them, and the IPv4 form of v4-mapped addresses.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/result.hpp"

namespace ravik::internal {

// Host and port of "host:port" or "[v6]:port" (the port may be empty), with Go's error texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// SplitHostPort for an authority whose port may be left out: without one (or with no
// host:port form at all, a bare IPv6 literal among them) all of hostport is the host, without
// its brackets, and the port is defaultPort. An empty port after the colon stays empty.
std::pair<std::string, std::string> SplitHostPortOr(std::string_view hostport,
                                                    std::string_view defaultPort);

// "host:port", with brackets when the host has a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The IPv4 address of a v4-mapped IPv6 one (::ffff:a.b.c.d, as dual-stack sockets report IPv4
// peers); any other address as it is.
boost::asio::ip::address UnmapV4(const boost::asio::ip::address& a);
boost::asio::ip::udp::endpoint UnmapV4(const boost::asio::ip::udp::endpoint& ep);

}  // namespace ravik::internal
