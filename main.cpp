// ravik and ravik-local: the desktop entry point. The process's own command line is not read.
#include "internal/logger.hpp"
#include "launcher/launcher.hpp"
#include "platform/platform.hpp"

int main() {
  ravik::internal::InstallDefaultLogTZStamp();
  ravik::platform::InitConsole();
  ravik::launcher::Main();
}
