// The local name resolver of the stream proxy: asks every configured DNS server at once, straight
// over the host network, and takes the first answer; or uses the operating system's resolver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "api/dns/dns_resolver.hpp"
#include "internal/result.hpp"
#include "internal/text.hpp"

namespace ravik::api {

class TunnelDNSResolver : public DNSResolver {
 public:
  // Servers to ask, in order; an IPv6 address may carry a zone (scope id).
  std::vector<boost::asio::ip::address> DNSAddrs;
  // Limit of one resolution; zero or negative: none of its own.
  internal::Duration Timeout{};
  bool UseOSResolver = false;
  // The servers' UDP port; only tests change it.
  uint16_t port = 53;

  // One address for host; cancelling the awaitable abandons the lookups.
  boost::asio::awaitable<Result<boost::asio::ip::address>> Resolve(std::string host) override;

 private:
  boost::asio::awaitable<Result<boost::asio::ip::address>> resolveOS(std::string host);
  boost::asio::awaitable<Result<boost::asio::ip::address>> resolveServers(std::string host);
};

}  // namespace ravik::api
