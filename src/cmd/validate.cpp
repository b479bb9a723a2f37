// The `validate` command: checks a backup document offline for what a
// service would refuse or what would lose data, and lists each problem with
// its JSON path. Exit code 0 when valid, 1 when not.
#include <map>
#include <optional>

#include "cmd/commands.h"
#include "cmd/document_check.h"
#include "cmd/document_stream.h"
#include "cmd/parts.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/json/array_stream.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::cmd {

int validateCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "validate").Infof("Validating Quillon configuration from %s", options.Input);
  const OrExit<PartSet> selected = SelectedParts(options);
  if (!selected) return selected.Code();
  const PartSet parts = *selected;
  // The document is read in pieces: the tenants, the list that grows with
  // the service, are checked one by one as they pass; every other member
  // is collected into a small document, checked when the text is complete.
  DocumentChecker c;
  DocumentChecker tenantProblems;
  std::optional<TenantsCheck> tenants;
  Err tenantErr;  // the first tenant that does not read
  bool tenantRedacted = false;
  bool tenantsAreList = true;
  std::string headText;
  json::Writer head(headText);
  head.BeginObject();
  const std::string tenantsPath = "$." + std::string(KindOf(Part::Tenants).documentKey);
  json::ArrayStream stream(KindOf(Part::Tenants).documentKey,
                           json::ArrayStream::Handlers{
                               .element = [&](const json::Value& v) -> Err {
                                 if (parts.Has(Part::Tenants)) tenants->Entry(v);
                                 if (v.IsNull() || tenantErr) return nullptr;
                                 auto [tenant, err] = ReadTenant(v);
                                 if (err) {
                                   tenantErr = err;
                                 } else {
                                   tenantRedacted = tenantRedacted || HoldsPlaceholder(tenant->Secrets());
                                 }
                                 return nullptr;
                               },
                               .restart =
                                   [&] {
                                     tenantProblems.problems.clear();
                                     tenants.emplace(tenantsPath, tenantProblems);
                                     tenantErr = nullptr;
                                     tenantRedacted = false;
                                     tenantsAreList = true;
                                   },
                               .wrongKind = [&](const json::Value& v, std::string_view field) -> Err {
                                 if (field.empty()) return nullptr;  // the root: not an object (below)
                                 tenants.reset();
                                 tenantProblems.problems.clear();
                                 tenantsAreList = false;
                                 // What the document's reader says of it, should the tenants not
                                 // be checked.
                                 tenantErr = WrongKindError(v, field);
                                 return nullptr;
                               },
                               .member = [&](std::string_view name, const json::Value& v) -> Err {
                                 head.Key(name);
                                 head.Raw(v.Raw());
                                 return nullptr;
                               },
                               .wants = nullptr,
                           });
  char first = '\0';  // the text's first byte that is not white space
  const OrExit<Err> read = ReadDocumentText(options, [&](std::string_view text) {
    for (size_t i = 0; first == '\0' && i < text.size(); ++i) {
      if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') first = text[i];
    }
    return stream.Feed(text);
  });
  if (!read) return read.Code();
  Err syntax = *read;
  if (!syntax) syntax = stream.Finish();
  head.EndObject();
  const bool rootIsObject = first == '{';

  std::map<Part, size_t> counts;
  if (syntax) {
    c.add("$", syntax->Text());
  } else if (!rootIsObject) {
    c.add("$", "not a JSON object");
  } else {
    auto [root, err] = json::Parse(headText);
    if (err) return FailReading(options, err);
    for (Part p : kAllParts) {
      if (!parts.Has(p)) continue;
      const PartKind& kind = KindOf(p);
      if (p != Part::Tenants) {
        counts[p] = kind.check(root.Find(kind.documentKey), "$." + std::string(kind.documentKey), c);
      } else if (!tenantsAreList) {
        counts[p] = 0;
        c.add(tenantsPath, "not a list");
      } else {
        counts[p] = tenants ? tenants->count() : 0;
        c.problems.insert(c.problems.end(), tenantProblems.problems.begin(), tenantProblems.problems.end());
      }
    }
    // Whatever the checks above do not name, the document's own reader
    // finds (a member of the wrong kind, a malformed record).
    bool redacted = root.Find("redacted").AsBool();
    if (c.problems.empty()) {
      Config config;
      if (Err e = config.UnmarshalJSON(headText)) {
        c.add("$", e->Text());
      } else if (tenantErr) {
        c.add("$", tenantErr->Text());
      } else {
        redacted = IsRedacted(config) || tenantRedacted;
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
