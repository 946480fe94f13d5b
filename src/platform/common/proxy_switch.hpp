// Switching the system proxy so that it can be undone: the earlier values go to a journal before
// anything is written, and at the end only the values that still hold what was written are put
// back. The journal outlives a run that ends without its clean-up (a hard kill, a power loss), so
// the next start, or `ravik-cli system-proxy restore`, can undo what that run left on.
// Platform-independent: it works through InternetSettings.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/result.hpp"
#include "platform/platform.hpp"

namespace ravik::platform {

inline constexpr const char* kJournalFile = "system-proxy-journal.json";

struct Journal {
  ProcessIdentity owner;
  std::vector<Setting> earlier;  // one per written value, in the same order
  std::vector<Setting> written;
};

std::filesystem::path JournalPath();

// Replaces the journal at `path` as a whole: a complete new file renamed over the old one.
Result<void> WriteJournal(const std::filesystem::path& path, const Journal& j);
// The journal at `path`; nothing when there is none.
Result<std::optional<Journal>> ReadJournal(const std::filesystem::path& path);
Result<void> RemoveJournal(const std::filesystem::path& path);

// Reads the earlier values, journals them with `owner`, then writes `values` in order. When a
// write fails, what was written before it is put back and the journal removed.
Result<Journal> SwitchOn(InternetSettings& key, const std::filesystem::path& journal,
                         const ProcessIdentity& owner, const std::vector<Setting>& values);

// Puts back, last written first, the earlier value of each setting that still holds what was
// written. Returns the names of those that someone else changed meanwhile, left as they are.
Result<std::vector<std::string>> Restore(InternetSettings& key, const Journal& j);

// What was found of a run that ended without its clean-up.
struct StaleJournal {
  enum Kind { None, OwnerRuns, Restored } kind = None;
  ProcessIdentity owner;
  std::vector<std::string> leftAlone;
};

// When a journal is there and its process has gone: restores from it and removes it.
Result<StaleJournal> RestoreStale(
    const std::function<Result<std::unique_ptr<InternetSettings>>()>& open,
    const std::filesystem::path& journal);

// "ProxyServer, AutoDetect"
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace ravik::platform
