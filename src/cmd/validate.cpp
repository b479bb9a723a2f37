// The `validate` command: checks a backup document offline for what a
// service would refuse or what would lose data, and lists each problem with
// its JSON path. Exit code 0 when valid, 1 when not.
#include <algorithm>
#include <array>
#include <map>
#include <memory>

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

namespace {

// One list of the document as validate reads it: each entry checked and
// read as it passes.
struct ListState {
  Part part = Part::Tenants;
  std::string path;  // "$.tenants"
  DocumentChecker problems;
  std::unique_ptr<ListCheck> check;  // null until its member is seen, or when it is not a list
  Err err;                           // the first entry that does not read
  bool redacted = false;
  bool isList = true;

  // A member of the list's name starts (the last one counts).
  void restart() {
    problems.problems.clear();
    check = KindOf(part).listCheck(path, problems);
    err = nullptr;
    redacted = false;
    isList = true;
  }
};

}  // namespace

int validateCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "validate").Infof("Validating Quillon configuration from %s", options.Input);
  const OrExit<PartSet> selected = SelectedParts(options);
  if (!selected) return selected.Code();
  const PartSet parts = *selected;
  // The document is read in pieces: its lists, which grow with the
  // service, are checked one entry at a time as they pass; every other
  // member is collected into a small document, checked when the text is
  // complete.
  std::array<ListState, kListParts.size()> lists;
  std::vector<std::string> members;
  for (size_t i = 0; i < kListParts.size(); ++i) {
    lists[i].part = kListParts[i];
    lists[i].path = "$." + std::string(KindOf(kListParts[i]).documentKey);
    members.emplace_back(KindOf(kListParts[i]).documentKey);
  }
  std::string headText;
  json::Writer head(headText);
  head.BeginObject();
  json::ArrayStream* reading = nullptr;
  json::ArrayStream stream(members, json::ArrayStream::Handlers{
                                        .element = [&](const json::Value& v) -> Err {
                                          ListState& l = lists[reading->Current()];
                                          if (parts.Has(l.part)) l.check->Entry(v);
                                          if (l.err) return nullptr;
                                          auto [redacted, err] = ReadListEntry(l.part, v);
                                          l.err = err;
                                          l.redacted = l.redacted || (!err && redacted);
                                          return nullptr;
                                        },
                                        .restart = [&] { lists[reading->Current()].restart(); },
                                        .wrongKind = [&](const json::Value& v, std::string_view field) -> Err {
                                          if (field.empty()) return nullptr;  // the root: not an object (below)
                                          ListState& l = lists[reading->Current()];
                                          l.check.reset();
                                          l.problems.problems.clear();
                                          l.isList = false;
                                          // What the document's reader says of it, should the list not
                                          // be checked.
                                          l.err = WrongKindError(v, field);
                                          return nullptr;
                                        },
                                        .member = [&](std::string_view name, const json::Value& v) -> Err {
                                          head.Key(name);
                                          head.Raw(v.Raw());
                                          return nullptr;
                                        },
                                        .wants = nullptr,
                                    });
  reading = &stream;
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

  DocumentChecker c;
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
      const auto l = std::find_if(lists.begin(), lists.end(), [p](const ListState& r) { return r.part == p; });
      if (l == lists.end()) {
        counts[p] = kind.check(root.Find(kind.documentKey), "$." + std::string(kind.documentKey), c);
      } else if (!l->isList) {
        counts[p] = 0;
        c.add(l->path, "not a list");
      } else {
        counts[p] = l->check ? l->check->count() : 0;
        c.problems.insert(c.problems.end(), l->problems.problems.begin(), l->problems.problems.end());
      }
    }
    // Whatever the checks above do not name, the document's own reader
    // finds (a member of the wrong kind, a malformed record).
    bool redacted = root.Find("redacted").AsBool();
    if (c.problems.empty()) {
      Config config;
      const auto failed = std::find_if(lists.begin(), lists.end(), [](const ListState& l) { return l.err; });
      if (Err e = config.UnmarshalJSON(headText)) {
        c.add("$", e->Text());
      } else if (failed != lists.end()) {
        c.add("$", failed->err->Text());
      } else {
        redacted = IsRedacted(config) ||
                   std::any_of(lists.begin(), lists.end(), [](const ListState& l) { return l.redacted; });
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
