/*
 * Switches proxy settings so that the change can be undone, keeping the earlier values in a JSON
 * journal on disk. SwitchOn reads each setting's current value, writes the journal, and only then
 * puts the new values. Restore walks the journal backwards and compares each setting's present
 * value with both its earlier and written values. RestoreStale reads a journal that an earlier run
 * left behind. It leaves the journal alone while its owner process still runs, and otherwise
 * restores from it and deletes it.
 */
#include "platform/common/proxy_switch.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ravik::platform {
namespace {

// An absent value becomes JSON null, and FromJSON turns null back into an absent value, so absence
// survives the round trip.
nlohmann::json ToJSON(const SettingValue& v) {
  if (const auto* n = std::get_if<uint32_t>(&v)) return *n;
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return nullptr;
}

Result<SettingValue> FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return SettingValue{};
  // Anything but null, a non-negative integer up to UINT32_MAX or a string is rejected. For
  // example, 4294967296, -1, 1.5 and true all fail.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) {
    return SettingValue{j.get<uint32_t>()};
  }
  if (j.is_string()) return SettingValue{j.get<std::string>()};
  return Error::New("not a setting value");
}

}  // namespace

std::filesystem::path JournalPath() {
  return StateFolder() / kJournalFile;
}

Result<void> WriteJournal(const std::filesystem::path& path, const Journal& j) {
  nlohmann::json values = nlohmann::json::array();
  // Pairs earlier[i] with written[i] by index. SwitchOn and ReadJournal always build the two lists
  // in step, with the same name at each index.
  for (size_t i = 0; i < j.written.size(); ++i) {
    values.push_back({{"name", j.written[i].name},
                      {"earlier", ToJSON(j.earlier[i].value)},
                      {"written", ToJSON(j.written[i].value)}});
  }
  const nlohmann::json doc{
      {"pid", j.owner.pid}, {"start_time", j.owner.startTime}, {"values", values}};
  auto tmp = path;
  // The journal goes to a temporary file first, which is then renamed over the old one, so the
  // journal is replaced as a whole.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.flush();
    if (!out) return Errorf("failed to write the system proxy journal {}", tmp.string());
  }
  // Replaces an existing file on Windows too, unlike the C library's rename there.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    return Error(
        fmt::format("failed to write the system proxy journal {}: {}", path.string(), ec.message()),
        ec);
  }
  return {};
}

Result<std::optional<Journal>> ReadJournal(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A journal that does not exist means nothing to undo. An open failure on an existing file, or
    // a failing existence check, is an error.
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<Journal>{};
    return Errorf("failed to read the system proxy journal {}", path.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text parses to a discarded value. That value is not an object,
  // so it ends in bad().
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  auto bad = [&] { return Errorf("the system proxy journal {} is damaged", path.string()); };
  if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_array()) return bad();
  Journal j;
  // A missing pid or start time reads as 0.
  j.owner.pid = doc.value("pid", uint32_t{0});
  j.owner.startTime = doc.value("start_time", uint64_t{0});
  for (const auto& v : doc["values"]) {
    if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) return bad();
    // A missing field reads as null, that is, an absent value.
    auto earlier = FromJSON(v.value("earlier", nlohmann::json()));
    auto written = FromJSON(v.value("written", nlohmann::json()));
    if (!earlier || !written) return bad();
    const auto name = v["name"].get<std::string>();
    j.earlier.push_back({name, *earlier});
    j.written.push_back({name, *written});
  }
  return std::optional<Journal>(std::move(j));
}

Result<void> RemoveJournal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    return Error(fmt::format("failed to remove the system proxy journal {}: {}", path.string(),
                             ec.message()),
                 ec);
  }
  return {};
}

Result<Journal> SwitchOn(InternetSettings& key, const std::filesystem::path& journal,
                         const ProcessIdentity& owner, const std::vector<Setting>& values) {
  Journal j;
  j.owner = owner;
  for (const auto& s : values) {
    auto now = key.Get(s.name);
    if (!now) return now.error();
    j.earlier.push_back({s.name, *now});
    j.written.push_back(s);
  }
  // Nothing is written before the way back is on disk.
  if (!journal.empty()) {
    if (auto r = WriteJournal(journal, j); !r) return r.error();
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // A setting that already holds its target is not written. Restore later finds it equal to its
    // earlier value and skips it.
    if (j.earlier[i].value == values[i].value) continue;
    if (auto r = key.Put(values[i].name, values[i].value); !r) {
      // Values not yet written still hold their earlier contents and are left as they are.
      if (Restore(key, j) && !journal.empty()) (void)RemoveJournal(journal);
      return r.error();
    }
  }
  return j;
}

Result<std::vector<std::string>> Restore(InternetSettings& key, const Journal& j) {
  std::vector<std::string> leftAlone;
  std::optional<Error> firstErr;
  // Counting down with i-- > 0 avoids unsigned wrap-around. A size of 5 visits 4 to 0, and a size
  // of 0 visits nothing.
  for (size_t i = j.written.size(); i-- > 0;) {
    const auto& name = j.written[i].name;
    auto now = key.Get(name);
    if (!now) {
      // Only the first error is kept, and the remaining settings are still tried.
      if (!firstErr) firstErr = now.error();
      continue;
    }
    // The earlier value is checked first, so a setting whose earlier and written values are equal
    // never counts as changed by someone else.
    if (*now == j.earlier[i].value) continue;
    if (*now != j.written[i].value) {
      leftAlone.push_back(name);
      continue;
    }
    if (auto r = key.Put(name, j.earlier[i].value); !r && !firstErr) firstErr = r.error();
  }
  if (firstErr) return *firstErr;
  return leftAlone;
}

Result<StaleJournal> RestoreStale(
    const std::function<Result<std::unique_ptr<InternetSettings>>()>& open,
    const std::filesystem::path& journal) {
  StaleJournal out;
  auto j = ReadJournal(journal);
  if (!j) return j.error();
  // No journal on disk gives kind None.
  if (!*j) return out;
  out.owner = (*j)->owner;
  if (ProcessRuns(out.owner)) {
    out.kind = StaleJournal::OwnerRuns;
    return out;
  }
  auto key = open();
  if (!key) return key.error();
  auto left = Restore(**key, **j);
  (void)(*key)->Close();
  // A journal whose restore failed stays for the next try.
  if (!left) return left.error();
  if (auto r = RemoveJournal(journal); !r) return r.error();
  out.kind = StaleJournal::Restored;
  out.leftAlone = std::move(*left);
  return out;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  // Every name but the first is preceded by a separator: {"A", "B"} gives "A, B".
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace ravik::platform
