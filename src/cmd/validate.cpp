// The `validate` command: checks a backup document offline for what a
// service would refuse or what would lose data, and lists each problem with
// its JSON path. Exit code 0 when valid, 1 when not.
#include <map>

#include "cmd/commands.h"
#include "cmd/document_check.h"
#include "cmd/parts.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/json/reader.h"

namespace tarn::cmd {

int validateCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "validate").Infof("Validating Quillon configuration from %s", options.Input);
  const OrExit<PartSet> selected = SelectedParts(options);
  if (!selected) return selected.Code();
  const PartSet parts = *selected;
  const OrExit<std::string> loaded = LoadDocumentText(options);
  if (!loaded) return loaded.Code();
  const std::string& text = *loaded;

  DocumentChecker c;
  std::map<Part, size_t> counts;
  auto [root, err] = json::Parse(text);
  if (err) {
    c.add("$", err->Text());
  } else if (!root.IsObject()) {
    c.add("$", "not a JSON object");
  } else {
    for (Part p : kAllParts) {
      const PartKind& kind = KindOf(p);
      if (parts.Has(p)) counts[p] = kind.check(root.Find(kind.documentKey), "$." + std::string(kind.documentKey), c);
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
