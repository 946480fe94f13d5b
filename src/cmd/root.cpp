/*
 * Wraps CLI11 so that each command keeps its option values in a name-keyed map of variants, which
 * CLI11 writes into during parsing. Run functions read the values back by name and type through
 * Get, which also searches the parent commands. Root builds the tree once and attaches every
 * command. Execute parses a given word list against the tree, loads the config through PreRun, and
 * calls the run function of the subcommand that was parsed. CLI11 holds pointers into values_
 * entries, and std::map keeps those addresses stable as later options are added.
 */
#include "cmd/root.hpp"

#include <cstdio>

#include "config/config.hpp"
#include "internal/logger.hpp"

namespace ravik::cmd {

// Example: name port with shorthand p gives "-p,--port"; an empty shorthand gives only "--port".
std::string Command::OptionNames(const std::string& name, const std::string& shorthand) {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ",--" + name;
}

void Command::String(const std::string& n, const std::string& s, std::string def,
                     const std::string& help) {
  // The map entry is made first and CLI11 is bound to the string inside it, so parsing writes
  // straight into values_; help shows the default only when it is non-empty.
  auto& v = values_[n] = std::move(def);
  auto* opt = app_->add_option(OptionNames(n, s), std::get<std::string>(v), help);
  if (!std::get<std::string>(v).empty()) opt->default_str(std::get<std::string>(v));
}

void Command::Int(const std::string& n, const std::string& s, int64_t def,
                  const std::string& help) {
  auto& v = values_[n] = def;
  app_->add_option(OptionNames(n, s), std::get<int64_t>(v), help)->default_val(def);
}

void Command::Uint16(const std::string& n, const std::string& s, uint16_t def,
                     const std::string& help) {
  auto& v = values_[n] = def;
  app_->add_option(OptionNames(n, s), std::get<uint16_t>(v), help)->default_val(def);
}

void Command::Bool(const std::string& n, const std::string& s, bool def, const std::string& help) {
  auto& v = values_[n] = def;
  // A flag shows its default in help as the word true or false.
  app_->add_flag(OptionNames(n, s), std::get<bool>(v), help)->default_str(def ? "true" : "false");
}

void Command::DurationFlag(const std::string& n, const std::string& s, Duration def,
                           const std::string& help) {
  auto& v = values_[n] = def;
  auto* target = &std::get<Duration>(v);
  // The text goes through ParseDuration, and a failure is thrown as a CLI11 ValidationError, so
  // Execute reports it with the other bad values. The callback writes through a pointer into the
  // map node, which stays valid because map nodes do not move.
  app_->add_option_function<std::string>(
          OptionNames(n, s),
          [target](const std::string& text) {
            auto d = internal::ParseDuration(text);
            if (!d) throw CLI::ValidationError(d.error().message());
            *target = *d;
          },
          help)
      ->type_name("DURATION")
      ->default_str(internal::FormatDuration(def));
}

void Command::StringSlice(const std::string& n, const std::string& s, std::vector<std::string> def,
                          const std::string& help) {
  // Builds the help text of the default: {"a","b"} becomes "a,b" and is shown as "[a,b]", and an
  // empty default shows "[]".
  std::string shown;
  for (const auto& d : def) shown += (shown.empty() ? "" : ",") + d;
  auto& v = values_[n] = std::move(def);
  auto* target = &std::get<std::vector<std::string>>(v);
  // expected(1) with TakeAll lets the option repeat, one value each time; the callback gets every
  // given value and replaces the default list in one assignment.
  app_->add_option_function<std::vector<std::string>>(
          OptionNames(n, s), [target](const std::vector<std::string>& given) { *target = given; },
          help)
      ->type_name("TEXT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->default_str("[" + shown + "]");
}

template <class T>
Result<T> Command::Get(const std::string& n) const {
  // The nearest command that defines the name decides, so a child option hides a parent's option
  // of the same name. A type mismatch there is an error even when a parent has the right type.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    auto it = c->values_.find(n);
    if (it == c->values_.end()) continue;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return Errorf("trying to get a value of another type from flag {}", n);
  }
  return Errorf("flag accessed but not defined: {}", n);
}

// Explicit instantiations, one for each variant alternative, because Get's body exists only in
// this file; any other type would fail to link.
template Result<std::string> Command::Get(const std::string&) const;
template Result<int64_t> Command::Get(const std::string&) const;
template Result<uint16_t> Command::Get(const std::string&) const;
template Result<bool> Command::Get(const std::string&) const;
template Result<Duration> Command::Get(const std::string&) const;
template Result<std::vector<std::string>> Command::Get(const std::string&) const;

std::string Command::Usage() const {
  return app_->help();
}

Command& Command::AddCommand(const std::string& n, const std::string& shortDesc,
                             const std::string& longDesc) {
  // The child's CLI11 app is owned by the parent app, while the Command is owned by children_ on
  // the heap, so the returned reference stays valid as more children are added.
  auto child = std::make_unique<Command>();
  child->name = n;
  child->parent_ = this;
  // The long description, when given, replaces the short one as the CLI11 description.
  child->app_ = app_->add_subcommand(n, longDesc.empty() ? shortDesc : longDesc);
  // Positional words are accepted and ignored; unknown options still fail.
  child->app_->add_option("args", child->positional_)->group("");
  children_.push_back(std::move(child));
  return *children_.back();
}

namespace {

// Loads the configuration before every command.
void PreRun(Command& cmd) {
  // An empty --config skips loading. A load failure is only logged, so register can still run and
  // create the file.
  auto path = cmd.GetString("config");
  if (!path) log::Fatalf("Failed to get config path: {}", path.error().message());
  if (path->empty()) return;
  if (auto r = config::LoadConfig(*path); !r) {
    log::Printf("Config file not found: {}", r.error().message());
    log::Printf("You may only use the register command to generate one.");
  }
}

}  // namespace

void AttachSystemProxy(Command& root);  // system_proxy.cpp

Command& Root() {
  // Built once, on the first call, through a function-local static, and the Command is never
  // deleted. connect-port and dns defaults come from the provider current at this moment.
  static Command* root = [] {
    auto* r = new Command();
    r->name = "ravik";
    r->ownedApp_ = std::make_unique<CLI::App>(
        "Ravik Tunnel CLI\n\nAn unofficial tunnel CLI that uses the MASQUE protocol and exposes "
        "the tunnel as various different services.",
        "ravik");
    r->app_ = r->ownedApp_.get();
    r->app_->fallthrough();  // persistent options may follow the command name
    // Zero or one subcommand is allowed, so ravik alone parses and shows help.
    r->app_->require_subcommand(0, 1);
    r->String("config", "c", "config.json", "config file (default is config.json)");
    AttachL4HTTPProxy(*r);
    AttachRegister(*r);
    AttachVersion(*r);
    AttachSystemProxy(*r);
    return r;
  }();
  return *root;
}

Result<void> Execute(const std::vector<std::string>& args) {
  Command& root = Root();
  // Resets the previous parse results, so Execute can run more than once on the same tree.
  root.app_->clear();
  // CLI11's vector form of parse takes its arguments from the back, so the words are passed in
  // reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Shows the help of the subcommand that was parsed, if any, so "register --help" shows
    // register's own help; a help request counts as success.
    const CLI::App* shown = root.app_;
    for (auto& child : root.children_) {
      if (child->app_->parsed()) shown = child->app_;
    }
    std::fputs(shown->help().c_str(), stdout);
    return {};
  } catch (const CLI::ParseError& e) {
    const CLI::App* failed = root.app_;
    for (auto& child : root.children_) {
      if (child->app_->parsed()) failed = child->app_;
    }
    std::fprintf(stderr, "Error: %s\n%s", e.what(), failed->help().c_str());
    std::fflush(stderr);
    return Error::New(e.what());
  }
  // Only the first parsed child runs, and require_subcommand(0, 1) allows only one anyway.
  for (auto& child : root.children_) {
    if (!child->app_->parsed()) continue;
    PreRun(*child);
    // A child without a run function does nothing after its pre-run.
    if (child->Run) child->Run(*child, child->positional_);
    return {};
  }
  // No command named: the root has no run function of its own; show what there is.
  PreRun(root);
  std::fputs(root.app_->help().c_str(), stdout);
  return {};
}

}  // namespace ravik::cmd
