// Placeholder until this part of the testbed is built.
#include "testbed/components.hpp"

namespace ravik::testbed {

Result<void> StartRegistrationAPI(asio::io_context&, Testbed& tb) { return Error::New("regapi: not built yet"); }

}  // namespace ravik::testbed

namespace ravik::testbed {
Result<void> WriteProviderFile(const Testbed&) { return Error::New("provider file: not built yet"); }
}  // namespace ravik::testbed
