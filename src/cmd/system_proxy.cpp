// `system-proxy restore`: puts the system proxy back for a user whose browser goes nowhere after
// a run that ended without its clean-up (a hard kill, a crash, a power loss), from the journal
// that run left. The launcher does the same at its next start.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/root.hpp"
#include "internal/logger.hpp"
#include "platform/common/proxy_switch.hpp"
#include "platform/platform.hpp"

namespace ravik::cmd {

void AttachSystemProxy(Command& root) {
  Command& c = root.AddCommand(
      "system-proxy", "Put back the system proxy settings after a run that did not end cleanly",
      "system-proxy restore: puts back the system proxy settings from before a run of the "
      "launcher that ended without switching them back (a hard kill, a crash, a power loss), from "
      "the journal that run left. Values changed since are left as they are.");
  c.Run = [](Command&, const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0] != "restore") {
      log::Fatalf("system-proxy: the only action is \"restore\"");
    }
    auto r = platform::RestoreStale(platform::OpenInternetSettings, platform::JournalPath());
    if (!r) log::Fatalf("Failed to restore the system proxy: {}", r.error().message());
    switch (r->kind) {
      case platform::StaleJournal::None:
        platform::WriteStdout("nothing to restore: no run left the system proxy switched\n");
        return;
      case platform::StaleJournal::OwnerRuns:
        log::Fatalf(
            "Ravik is running (process {}): it puts the system proxy back when it ends; stop it "
            "with Ctrl+C",
            r->owner.pid);
      case platform::StaleJournal::Restored:
        break;
    }
    std::string line =
        fmt::format("the system proxy settings from before process {} are restored", r->owner.pid);
    if (!r->leftAlone.empty()) {
      line += fmt::format(" (not {}: changed since)", platform::JoinNames(r->leftAlone));
    }
    platform::WriteStdout(line + "\n");
  };
}

}  // namespace ravik::cmd
