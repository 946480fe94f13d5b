/*
 * Prints the build's version, commit and build date for the `version` command; each comes from a
 * macro the build may define, with a placeholder when it does not.
 */
#include <cstdio>

#include "cmd/root.hpp"

#ifndef RAVIK_VERSION
#define RAVIK_VERSION "dev"
#endif
#ifndef RAVIK_COMMIT
#define RAVIK_COMMIT "none"
#endif
#ifndef RAVIK_DATE
#define RAVIK_DATE "unknown"
#endif

namespace ravik::cmd {

const char* const version = RAVIK_VERSION;
const char* const commit = RAVIK_COMMIT;
const char* const date = RAVIK_DATE;

void AttachVersion(Command& root) {
  Command& c = root.AddCommand("version", "Print the version number of ravik");
  c.Run = [](Command&, const std::vector<std::string>&) {
    std::printf("ravik version: %s\nCommit: %s\nBuild Date: %s\n", version, commit, date);
    std::fflush(stdout);
  };
}

}  // namespace ravik::cmd
