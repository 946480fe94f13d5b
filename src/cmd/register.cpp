#include "cmd/root.hpp"

namespace ravik::cmd {

void AttachRegister(Command& root) {
  root.AddCommand("register", "Register a new client and enroll a device key",
                  "Registers a new account and enrolls a device key. Also makes sure that it "
                  "switches to MASQUE mode. Saves the config to a file.");
}

}  // namespace ravik::cmd
