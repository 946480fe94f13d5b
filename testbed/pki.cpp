// Placeholder until this part of the testbed is built.
#include "testbed/components.hpp"

namespace ravik::testbed {

Result<void> InitPKI(Testbed& tb) { return Error::New("pki: not built yet"); }

}  // namespace ravik::testbed
