#include "cmd/config.h"

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::cmd {

namespace {

// Reads a JSON array of records through each record's own reader
// (ReadListRecord); null elements stay null, a null array gives an empty
// list.
template <typename T>
[[nodiscard]] Err readList(const json::Value& v, std::vector<std::shared_ptr<T>>& out, std::string_view field) {
  if (v.IsNull()) {
    out.clear();
    return nullptr;
  }
  if (!v.IsArray()) return json::TypeError(v, field, "array");
  std::vector<std::shared_ptr<T>> list;
  Err err;
  v.ForEachElement([&](const json::Value& e) {
    auto [record, rerr] = ReadListRecord<T>(e);
    err = rerr;
    if (err) return false;
    list.push_back(std::move(record));
    return true;
  });
  if (err) return err;
  out = std::move(list);
  return nullptr;
}

// A generous estimate of a commander's JSON form: its variable texts (a
// PEM key line feed written as two characters) and the fixed members.
size_t commanderSize(const tarnclient::Commander& c) {
  const auto& k = c.Credentials;
  return 1024 + 2 * k.PrivateKey.size() + 3 * (k.ProjectID.size() + k.ClientEmail.size()) + k.ClientID.size() +
         k.PrivateKeyID.size();
}

// A little more than the document's length. The text is written into one
// buffer of this size: growing it by doubling would hold the old and the
// new buffer at once, nearly three times the document at the last step.
size_t estimateSize(const Config& c) {
  size_t n = 256 + c.Proxy.size() + 512 * c.Destinations.size() + 1024 * c.Storages.size();
  for (const auto& t : c.Tenants) {
    if (!t) continue;
    const auto& a = t->Authorization;
    n += 160 + t->Name.size() + t->Messaging.size() + t->Contact.size() + a.Type.size() + a.Username.size() +
         a.Password.size();
    if (t->Commander) n += commanderSize(*t->Commander);
  }
  if (c.Commander) n += commanderSize(*c.Commander);
  return n + n / 8;
}

}  // namespace

Err WriteDocument(const Config& head, const DocumentLists& lists, const ByteSink& out) {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.Key("backupDate");
  w.String(head.BackupDate.RFC3339Nano());
  w.Key("overwrite");
  w.Bool(head.Overwrite);
  if (head.Redacted) {
    w.Key("redacted");
    w.Bool(true);
  }
  if (!head.Parts.empty()) {
    w.Key("parts");
    w.BeginArray();
    for (const auto& p : head.Parts) w.String(p);
    w.EndArray();
  }
  if (!head.Proxy.empty()) {
    w.Key("proxy");
    w.String(head.Proxy);
  }
  if (Err e = out(text)) return e;
  // The head always holds a member: each list follows a comma.
  auto list = [&out](std::string_view opening, const DocumentList& l) -> Err {
    if (l.count == 0) return nullptr;
    if (Err e = out(opening)) return e;
    if (Err e = l.write(out)) return e;
    return out("]");
  };
  if (Err e = list(",\"storages\":[", lists.storages)) return e;
  if (Err e = list(",\"tenants\":[", lists.tenants)) return e;
  if (!lists.commander.empty()) {
    if (Err e = out(",\"defaultCommander\":")) return e;
    if (Err e = out(lists.commander)) return e;
  }
  // Destinations come last so that a reader can take everything else first.
  if (Err e = list(",\"destinations\":[", lists.destinations)) return e;
  return out("}");
}

namespace {

// The elements of `records` written by `write(writer, record)` (a null
// record as null), joined by commas.
template <typename List, typename Write>
DocumentList listOf(const List& records, Write write) {
  return {records.size(), [&records, write](const ByteSink& out) -> Err {
            std::string text;
            for (const auto& r : records) {
              text.assign(text.empty() ? "" : ",");
              json::Writer w(text);
              if (!r) {
                w.Null();
              } else if (Err e = write(w, *r)) {
                return e;
              }
              if (Err e = out(text)) return e;
            }
            return nullptr;
          }};
}

}  // namespace

DocumentLists ListsOf(const Config& config) {
  DocumentLists lists;
  if (config.Commander) {
    json::Writer w(lists.commander);
    config.Commander->WriteJSON(w);
  }
  auto plain = [](json::Writer& w, const auto& r) -> Err {
    r.WriteJSON(w);
    return nullptr;
  };
  lists.storages = listOf(config.Storages, plain);
  lists.tenants = listOf(config.Tenants, [](json::Writer& w, const tarnclient::Tenant& t) -> Err {
    if (Err e = t.WriteJSON(w)) return errors::JSONMarshal.Wrap(e);
    return nullptr;
  });
  lists.destinations = listOf(config.Destinations, plain);
  return lists;
}

Result<std::string> Config::MarshalJSON() const {
  std::string out;
  out.reserve(estimateSize(*this));
  auto append = [&out](std::string_view bytes) -> Err {
    out.append(bytes);
    return nullptr;
  };
  if (Err e = WriteDocument(*this, ListsOf(*this), append)) return e;
  return out;
}

Err Config::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return err;

  Config read;
  json::Value destinations;
  json::Fields f(root, "Config");
  f.Time("backupDate", read.BackupDate).Bool("overwrite", read.Overwrite).Bool("redacted", read.Redacted);
  f.StringList("parts", read.Parts);
  f.String("proxy", read.Proxy);
  f.Custom("storages", [&](const json::Value& v) { return readList(v, read.Storages, "Config.storages"); });
  f.Custom("tenants", [&](const json::Value& v) { return readList(v, read.Tenants, "Config.tenants"); });
  f.Custom("defaultCommander", [&](const json::Value& v) -> Err {
    if (v.IsNull()) return nullptr;
    tarnclient::Commander commander;
    if (Err e = commander.UnmarshalJSON(v.Raw())) return e;
    read.Commander = std::move(commander);
    return nullptr;
  });
  destinations = f.Get("destinations");
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());

  *this = std::move(read);
  if (!destinations.IsAbsent()) {
    auto list = notifier::UnmarshalEmitters(destinations.Raw());
    if (list.err) return errors::JSONUnmarshal.Wrap(list.err);
    Destinations = std::move(list.value);
  }
  return nullptr;
}

}  // namespace tarn::cmd
