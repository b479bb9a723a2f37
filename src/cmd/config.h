// The backup document: the whole configuration of a service as one compact
// JSON object. `backup` fills a Config and writes it; `restore` reads one and
// pushes it back.
//
// JSON form, keys in this order: "backupDate" (RFC 3339, up to nine
// fractional digits), "overwrite", "redacted" (only when true: the secrets
// are placeholders, cmd/redact.h), "parts" (the parts the document holds,
// empty ones included, as --parts names them; left out when not known, as
// in documents of older versions, which also ignore it), "proxy" (left
// out when empty), "storages",
// "tenants" (left out when empty), "defaultCommander" (left out when absent)
// and, last, "destinations" (left out when empty). Absent list entries are
// written as null.
//
// Thread-safety: a Config belongs to the command that made it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/commander.h"
#include "clientlib/tenant.h"
#include "core/errors/result.h"
#include "core/json/reader.h"
#include "core/types/byte_sink.h"
#include "core/types/time.h"
#include "notifier/emitter.h"
#include "storage/storage.h"

namespace tarn::cmd {

// A list left in the stored document, read again as it is used
// (cmd/document_stream.h).
template <typename T>
class DeferredList;

struct Config {
  Time BackupDate;
  bool Overwrite = false;
  // The secrets were replaced by placeholders (backup --redact).
  bool Redacted = false;
  // The parts the document holds ("proxy", "destinations", "storages",
  // "commander", "tenants"), empty ones included; empty when not known.
  std::vector<std::string> Parts;
  // A proxy URL, or empty.
  std::string Proxy;
  std::vector<notifier::EmitterPtr> Destinations;
  std::vector<std::shared_ptr<storage::Storage>> Storages;
  std::vector<std::shared_ptr<tarnclient::Tenant>> Tenants;
  std::optional<tarnclient::Commander> Commander;
  // The lists of a document read with its lists deferred: the held list is
  // then empty, and its records are read from the document as they are
  // used. Null when the document's list has no element.
  std::shared_ptr<DeferredList<storage::Storage>> DeferredStorages;
  std::shared_ptr<DeferredList<tarnclient::Tenant>> DeferredTenants;
  std::shared_ptr<DeferredList<notifier::Emitter>> DeferredDestinations;

  // The document's compact JSON text; a record that cannot be written fails
  // the whole document with "error.json.marshal" caused by its failure.
  Result<std::string> MarshalJSON() const;
  // Reads a document:
  // - text that is not JSON: the parser's syntax error, record unchanged;
  // - a member of the wrong kind, a bad "backupDate", a storage, tenant or
  //   commander that does not read: "error.json.unmarshal" caused by that
  //   failure, record unchanged;
  // - destinations that do not read (unknown type, malformed record):
  //   "error.json.unmarshal" caused by the destination reader's failure; the
  //   other fields hold what was read.
  // Keys match without regard to case; a missing key leaves its field empty.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);
};

// An element of a document's storages or tenants, read by the record's
// own reader (from the parsed value when the record reads one); null gives
// no record.
template <typename T>
Result<std::shared_ptr<T>> ReadListRecord(const json::Value& v) {
  if (v.IsNull()) return std::shared_ptr<T>();
  auto record = std::make_shared<T>();
  Err err;
  if constexpr (requires { record->ReadJSON(v); }) {
    err = record->ReadJSON(v);
  } else {
    err = record->UnmarshalJSON(v.Raw());
  }
  if (err) return err;
  return record;
}

// A list member of a document written piece by piece: how many elements it
// holds (none: the member is left out) and what writes them, joined by
// commas, to the sink it is given.
struct DocumentList {
  size_t count = 0;
  std::function<Err(const ByteSink& out)> write;
};

// The parts of a document after its head, as WriteDocument takes them.
struct DocumentLists {
  DocumentList storages;
  DocumentList tenants;
  std::string commander;  // written, or empty when absent
  DocumentList destinations;
};
// The lists of a document held in memory (they refer to `config`).
DocumentLists ListsOf(const Config& config);

// Writes a document to `out` in the form above: the members of `head`
// before the lists (its date, overwrite, redacted, parts and proxy; its
// lists and commander are not looked at), then `lists`. The one place that
// knows the document's layout: Config::MarshalJSON writes through it too.
[[nodiscard]] Err WriteDocument(const Config& head, const DocumentLists& lists, const ByteSink& out);

}  // namespace tarn::cmd
