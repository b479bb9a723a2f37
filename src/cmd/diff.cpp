// The `diff` command: compares a backup document with what a service (or a
// Braelgate 2.x server) holds and prints the differences per part, as text
// or as one JSON object. Exit code 0 without differences, 2 with, 1 on any
// failure.
#include "clientlib/client.h"
#include "cmd/backup.h"
#include "cmd/braelclient/client.h"
#include "cmd/commands.h"
#include "cmd/compare.h"
#include "cmd/document_stream.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/http/status_errors.h"
#include "core/json/writer.h"

namespace tarn::cmd {

namespace {

// Reads the selected parts of a Braelgate 2.x server; it has no default
// commander.
Result<Config> readLegacy(const Options& options, PartSet parts) {
  auto [client, err] = braelclient::New(LegacyClientOptions(options));
  if (err) return err;
  Config out;
  for (Part p : kAllParts) {
    const PartKind& kind = KindOf(p);
    if (!parts.Has(p) || kind.readLegacy == nullptr) continue;
    if (Err e = kind.readLegacy(client, out)) return e;
  }
  return out;
}

// Compares `document` with the service named by `options`, part by part,
// each read entry by entry; a login answered "not found" means a
// Braelgate 2.x server, read whole through its own API. A failure to read
// the document's entries again goes to `documentFailure` as well.
Result<std::vector<PartDifferences>> compareWithService(const Options& options, Config& document, PartSet parts,
                                                        bool redacted, Err& documentFailure) {
  auto [client, login] = LoginToService(options);
  if (!login) {
    auto [compared, err] = CompareWithService(document, client, parts, redacted, documentFailure);
    if (err) return err;
    return DifferencesOf(compared);
  }
  if (!Is(login, http::errors::NotFound)) return login;
  Log.Infof("We might be trying to connect to Braelgate 2.x");
  auto [service, err] = readLegacy(options, parts);
  if (err) return err;
  // The service's secrets get the same placeholders, so only what a
  // redacted document really shows is compared.
  if (redacted) Redact(service);
  if (Err herr = HoldLists(document)) {
    documentFailure = herr;
    return herr;
  }
  return Compare(document, service, parts);
}

const char* symbol(Difference::Kind k) {
  switch (k) {
    case Difference::Kind::Add:
      return "+";
    case Difference::Kind::Change:
      return "~";
    case Difference::Kind::Remove:
      return "-";
  }
  return "?";
}

struct Totals {
  size_t add = 0, change = 0, remove = 0;
  size_t all() const { return add + change + remove; }
};

Totals totalsOf(const std::vector<PartDifferences>& parts) {
  Totals t;
  for (const auto& p : parts) {
    for (const auto& d : p.differences) {
      (d.kind == Difference::Kind::Add ? t.add : d.kind == Difference::Kind::Change ? t.change : t.remove) += 1;
    }
  }
  return t;
}

std::string textForm(const std::vector<PartDifferences>& parts, const Totals& t) {
  std::string out;
  for (const auto& p : parts) {
    if (p.differences.empty()) continue;
    out += std::string(PartName(p.part)) + ":\n";
    for (const auto& d : p.differences) {
      out += text::Sprintf("  %s %q", symbol(d.kind), d.name);
      if (!d.id.empty()) out += " " + d.id;
      if (d.kind == Difference::Kind::Change) {
        out += ":";
        for (size_t i = 0; i < d.fields.size(); ++i) out += (i == 0 ? " " : ", ") + d.fields[i];
      }
      out += '\n';
    }
  }
  if (t.all() == 0) out += "No differences.\n";
  out += text::Sprintf("Summary: %d to add, %d to change, %d only on the service\n", t.add, t.change, t.remove);
  return out;
}

std::string jsonForm(const std::vector<PartDifferences>& parts, const Totals& t) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("parts");
  w.BeginObject();
  for (const auto& p : parts) {
    w.Key(PartName(p.part));
    w.BeginObject();
    for (auto kind : {Difference::Kind::Add, Difference::Kind::Change, Difference::Kind::Remove}) {
      w.Key(kind == Difference::Kind::Add ? "add" : kind == Difference::Kind::Change ? "change" : "onlyOnService");
      w.BeginArray();
      for (const auto& d : p.differences) {
        if (d.kind != kind) continue;
        w.BeginObject();
        w.Key("id");
        w.String(d.id);
        w.Key("name");
        w.String(d.name);
        if (kind == Difference::Kind::Change) {
          w.Key("fields");
          w.BeginArray();
          for (const auto& f : d.fields) w.String(f);
          w.EndArray();
        }
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("summary");
  w.BeginObject();
  w.Key("add");
  w.Uint(t.add);
  w.Key("change");
  w.Uint(t.change);
  w.Key("onlyOnService");
  w.Uint(t.remove);
  w.EndObject();
  w.Key("different");
  w.Bool(t.all() > 0);
  w.EndObject();
  out += '\n';
  return out;
}

}  // namespace

int diffCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "diff").Infof("Comparing Quillon configuration from %s", options.Input);
  const OrExit<PartSet> parts = SelectedParts(options);
  if (!parts) return parts.Code();
  const std::string& format = options.OutputFormat;
  if (!format.empty() && format != "text" && format != "json") {
    return Fail(1, "Invalid output format %q: use text or json", format);
  }
  // The tenants stay in the document and are compared as they are read
  // again.
  OrExit<Config> document = LoadDocument(options, ListReading::Deferred);
  if (!document) return document.Code();
  const bool redacted = IsRedacted(*document);
  if (redacted) Notice("%s is a redacted backup: secrets are left out of the comparison", InputName(options));
  Err documentFailure;
  auto [differences, err] = compareWithService(options, *document, *parts, redacted, documentFailure);
  if (documentFailure) {
    return FailReading(options, documentFailure);
  }
  if (err) return Fail(1, "Failed to compare with %s. Error: %s", options.APIHost, err);
  const Totals totals = totalsOf(differences);
  const std::string out = format == "json" ? jsonForm(differences, totals) : textForm(differences, totals);
  if (Err werr = WriteStandardOutput(out)) return Fail(1, "Failed to write the differences, error: %s", werr);
  return totals.all() > 0 ? 2 : 0;
}

}  // namespace tarn::cmd
