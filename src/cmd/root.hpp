// The command tree: the root "ravik" with its persistent option "config" and pre-run, and the
// runner that drives the tree with an argument list given in code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/text.hpp"
#include "internal/result.hpp"

namespace ravik::cmd {

using internal::Duration;

// One command of the tree with its options. Option values live here, by name, so that a run
// function asks for each where it needs it (GetUint16("port")) instead of through a struct
// every command would have to share.
class Command {
 public:
  using RunFn = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

  std::string name;
  RunFn Run;

  void String(const std::string& name, const std::string& shorthand, std::string def,
              const std::string& help);
  void Int(const std::string& name, const std::string& shorthand, int64_t def,
           const std::string& help);
  void Uint16(const std::string& name, const std::string& shorthand, uint16_t def,
              const std::string& help);
  void Bool(const std::string& name, const std::string& shorthand, bool def,
            const std::string& help);
  void DurationFlag(const std::string& name, const std::string& shorthand, Duration def,
                    const std::string& help);
  // Repeatable; the first use on a command line replaces the default list.
  void StringSlice(const std::string& name, const std::string& shorthand,
                   std::vector<std::string> def, const std::string& help);

  // The value of an option of this command or a persistent option of its parents.
  Result<std::string> GetString(const std::string& name) const { return Get<std::string>(name); }
  Result<int64_t> GetInt(const std::string& name) const { return Get<int64_t>(name); }
  Result<uint16_t> GetUint16(const std::string& name) const { return Get<uint16_t>(name); }
  Result<bool> GetBool(const std::string& name) const { return Get<bool>(name); }
  Result<Duration> GetDuration(const std::string& name) const { return Get<Duration>(name); }
  Result<std::vector<std::string>> GetStringSlice(const std::string& name) const {
    return Get<std::vector<std::string>>(name);
  }

  // Help and usage text of this command.
  std::string Usage() const;

  CLI::App* app() const { return app_; }
  Command* parent() const { return parent_; }

  // Adds a child command (attach point for register, l4-http-proxy, version, ...).
  Command& AddCommand(const std::string& name, const std::string& shortDesc,
                      const std::string& longDesc = "");

 private:
  friend Command& Root();
  friend Result<void> Execute(const std::vector<std::string>& args);
  using Value = std::variant<std::string, int64_t, uint16_t, bool, Duration, std::vector<std::string>>;

  template <class T>
  Result<T> Get(const std::string& name) const;
  static std::string OptionNames(const std::string& name, const std::string& shorthand);

  CLI::App* app_ = nullptr;
  Command* parent_ = nullptr;
  std::map<std::string, Value> values_;  // node-stable: CLI11 writes into these
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> positional_;
  std::unique_ptr<CLI::App> ownedApp_;  // the root owns the CLI11 tree
};

// The tree, built on first use with every command attached.
Command& Root();

// Runs the tree with the words given (not the process's command line). Returns an error only
// for failures of the runner itself (unknown command or option, bad value), after writing it
// and the usage text to standard error.
Result<void> Execute(const std::vector<std::string>& args);

// Build constants, set by the build.
extern const char* const version;
extern const char* const commit;
extern const char* const date;

// Attach points, each defined by its command's module.
void AttachVersion(Command& root);
void AttachRegister(Command& root);
void AttachL4HTTPProxy(Command& root);

}  // namespace ravik::cmd
