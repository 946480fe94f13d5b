// Placeholder until this part of the testbed is built.
#include "testbed/components.hpp"

namespace ravik::testbed {

Result<void> StartTraceServer(asio::io_context&, Testbed& tb) { return Error::New("trace: not built yet"); }

}  // namespace ravik::testbed
