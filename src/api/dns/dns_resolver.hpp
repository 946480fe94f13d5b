// The name resolver the stream proxy asks for its targets' addresses.
#pragma once

#include <string>

#include <boost/asio.hpp>

#include "internal/result.hpp"

namespace ravik::api {

// Resolves one host name to one address; cancellable through the awaitable's slot.
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual boost::asio::awaitable<Result<boost::asio::ip::address>> Resolve(std::string host) = 0;
};

}  // namespace ravik::api
