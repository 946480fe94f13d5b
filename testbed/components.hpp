// The testbed's parts; each starts serving on the io_context and records its bound port.
#pragma once

#include "internal/result.hpp"
#include "testbed/testbed.hpp"

namespace ravik::testbed {

// Makes the throw-away CA, the HTTPS leaf and the tunnel endpoint key (opts.keyType).
Result<void> InitPKI(Testbed& tb);
// The registration API (HTTPS) and the /admin/<name> test controls.
Result<void> StartRegistrationAPI(asio::io_context& io, Testbed& tb);
// The MASQUE endpoint (QUIC, HTTP/3 CONNECT).
Result<void> StartTunnelEndpoint(asio::io_context& io, Testbed& tb);
// The probe target: HTTPS GET /trace answers 200.
Result<void> StartTraceServer(asio::io_context& io, Testbed& tb);
// provider.json in the state folder, for `ravik-cli --provider`.
Result<void> WriteProviderFile(const Testbed& tb);

}  // namespace ravik::testbed
