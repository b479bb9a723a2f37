// The `validate` command: checks a backup document offline for what a
// service would refuse or what would lose data, and lists each problem with
// its JSON path. Exit code 0 when valid, 1 when not.
#include <algorithm>
#include <map>

#include "cmd/commands.h"
#include "cmd/parts.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/json/reader.h"
#include "core/types/url.h"
#include "core/types/uuid.h"
#include "notifier/emitter.h"

namespace tarn::cmd {

namespace {

struct Problem {
  std::string path;
  std::string text;
};

class Checker {
 public:
  std::vector<Problem> problems;

  void add(std::string path, std::string text) { problems.push_back({std::move(path), std::move(text)}); }

  // A URL the service can reach: absolute, http or https, with a host.
  void url(const json::Value& v, const std::string& path) {
    if (!v.IsString()) return;
    const std::string text = v.AsString();
    if (text.empty()) return;
    auto [u, err] = Url::Parse(text);
    if (err || (u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) {
      // The value may hold credentials: only its path is named.
      add(path, "invalid URL (an absolute http or https URL is needed)");
    }
  }

  // A UUID identifier; gives its canonical text ("" when absent or bad).
  std::string uuid(const json::Value& v, const std::string& path) {
    if (!v.HasValue()) return "";
    if (!v.IsString()) {
      add(path, "invalid UUID (not a text)");
      return "";
    }
    auto [id, err] = Uuid::Parse(v.AsString());
    if (err) {
      add(path, text::Sprintf("invalid UUID %q", v.AsString()));
      return "";
    }
    return id.String();
  }

  // Records an identifier of a part; a second use is a problem.
  void unique(std::map<std::string, std::string>& seen, const std::string& id, const std::string& path) {
    if (id.empty()) return;
    auto [it, fresh] = seen.emplace(id, path);
    if (!fresh) add(path, text::Sprintf("duplicate identifier %s (first at %s)", id, it->second));
  }
};

std::string at(const std::string& base, size_t i) {
  return base + "[" + std::to_string(i) + "]";
}

// The elements of a list member; a member of another kind is a problem.
std::vector<json::Value> listOf(const json::Value& v, const std::string& path, Checker& c) {
  if (!v.HasValue()) return {};
  if (!v.IsArray()) {
    c.add(path, "not a list");
    return {};
  }
  return v.Elements();
}

void checkDestinations(const json::Value& list, Checker& c, size_t& count) {
  const std::vector<std::string> known = notifier::RegisteredTypes();
  std::map<std::string, std::string> ids;
  const auto elements = listOf(list, "$.destinations", c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& d = elements[i];
    const std::string path = at("$.destinations", i);
    if (d.IsNull()) continue;
    ++count;
    if (!d.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
    const json::Value type = d.Find("type");
    const std::string typeText = type.IsString() ? type.AsString() : "";
    if (typeText.empty()) {
      c.add(path + ".type", "missing destination type");
    } else if (std::find(known.begin(), known.end(), typeText) == known.end()) {
      c.add(path + ".type", text::Sprintf("unknown destination type %q", typeText));
    }
    const json::Value id = d.Find("id");
    if (id.IsString()) c.unique(ids, id.AsString(), path + ".id");
    d.ForEachMember([&](const std::string& name, const json::Value& v) {
      if (json::EqualFold(name, "url")) c.url(v, path + "." + name);
      return true;
    });
  }
}

void checkStorages(const json::Value& list, Checker& c, size_t& count) {
  std::map<std::string, std::string> ids;
  std::string firstDefault;
  const auto elements = listOf(list, "$.storages", c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& s = elements[i];
    const std::string path = at("$.storages", i);
    if (s.IsNull()) continue;
    ++count;
    if (!s.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
    c.unique(ids, c.uuid(s.Find("id"), path + ".id"), path + ".id");
    if (s.Find("default").AsBool()) {
      if (firstDefault.empty()) {
        firstDefault = path + ".default";
      } else {
        c.add(path + ".default", text::Sprintf("more than one default storage (first at %s)", firstDefault));
      }
    }
  }
}

void checkTenants(const json::Value& list, Checker& c, size_t& count) {
  std::map<std::string, std::string> ids;
  const auto elements = listOf(list, "$.tenants", c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& t = elements[i];
    const std::string path = at("$.tenants", i);
    if (t.IsNull()) continue;
    ++count;
    if (!t.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
    c.unique(ids, c.uuid(t.Find("id"), path + ".id"), path + ".id");
    const json::Value commander = t.Find("commander");
    if (commander.IsObject()) c.uuid(commander.Find("id"), path + ".commander.id");
  }
}

}  // namespace

int validateCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "validate").Infof("Validating Quillon configuration from %s", options.Input);
  const OrExit<PartSet> selected = SelectedParts(options);
  if (!selected) return selected.Code();
  const PartSet parts = *selected;
  const OrExit<std::string> loaded = LoadDocumentText(options);
  if (!loaded) return loaded.Code();
  const std::string& text = *loaded;

  Checker c;
  std::map<Part, size_t> counts;
  auto [root, err] = json::Parse(text);
  if (err) {
    c.add("$", err->Text());
  } else if (!root.IsObject()) {
    c.add("$", "not a JSON object");
  } else {
    if (parts.Has(Part::Proxy)) {
      const json::Value proxy = root.Find("proxy");
      if (proxy.IsString() && !proxy.AsString().empty()) {
        counts[Part::Proxy] = 1;
        c.url(proxy, "$.proxy");
      }
    }
    if (parts.Has(Part::Destinations)) checkDestinations(root.Find("destinations"), c, counts[Part::Destinations]);
    if (parts.Has(Part::Storages)) checkStorages(root.Find("storages"), c, counts[Part::Storages]);
    if (parts.Has(Part::Tenants)) checkTenants(root.Find("tenants"), c, counts[Part::Tenants]);
    if (parts.Has(Part::Commander)) {
      const json::Value commander = root.Find("defaultCommander");
      if (commander.IsObject()) {
        counts[Part::Commander] = 1;
        c.uuid(commander.Find("id"), "$.defaultCommander.id");
      }
    }
    // Whatever the checks above do not name, the document's own reader
    // finds (a member of the wrong kind, a malformed record).
    bool redacted = root.Find("redacted").AsBool();
    if (c.problems.empty()) {
      Config config;
      if (Err e = config.UnmarshalJSON(text)) {
        c.add("$", e->Text());
      } else {
        redacted = IsRedacted(config);
      }
    }
    if (redacted) Notice("%s is a redacted backup: it can be checked and compared, not restored", InputName(options));
    size_t total = 0;
    for (const auto& [part, n] : counts) total += n;
    if (total == 0 && c.problems.empty()) {
      c.add("$", "the document holds no configuration (no proxy, destinations, storages, tenants or commander)");
    }
  }

  std::string out;
  for (const auto& p : c.problems) out += p.path + ": " + p.text + "\n";
  std::string line;
  for (Part p : kAllParts) {
    if (!parts.Has(p)) continue;
    line += text::Sprintf("%s%s %d", line.empty() ? "" : ", ", PartName(p), counts[p]);
  }
  out += "Entries: " + line + "\n";
  out += c.problems.empty()
             ? std::string("The document is valid.\n")
             : text::Sprintf("%d %s found.\n", c.problems.size(), c.problems.size() == 1 ? "problem" : "problems");
  if (Err werr = WriteStandardOutput(out)) return Fail(1, "Failed to write the result, error: %s", werr);
  return c.problems.empty() ? 0 : 1;
}

}  // namespace tarn::cmd
