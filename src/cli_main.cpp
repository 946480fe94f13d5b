// ravik-cli: the command tree driven by its own command line, plus --provider FILE.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "config/provider.hpp"
#include "internal/logger.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  ravik::internal::InstallDefaultLogTZStamp();
  // The same console set-up as the launcher: UTF-8 text shown as such on a console window.
  ravik::platform::InitConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string file;
    if (a == "--provider") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Error: --provider needs a file name\n");
        return 1;
      }
      file = argv[++i];
    } else if (a.rfind("--provider=", 0) == 0) {
      file = a.substr(11);
    } else {
      args.push_back(std::move(a));
      continue;
    }
    auto p = ravik::config::LoadProviderFile(file);
    if (!p) {
      std::fprintf(stderr, "Error: %s\n", p.error().message().c_str());
      return 1;
    }
    ravik::config::SetProvider(std::move(*p));
  }
  // An exception nothing caught ends the run with its text, not with an abort and a core dump.
  try {
    return ravik::cmd::Execute(args) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: unexpected exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unexpected exception\n");
  }
  return 1;
}
