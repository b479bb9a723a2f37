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

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/commander.h"
#include "clientlib/tenant.h"
#include "core/errors/result.h"
#include "core/types/time.h"
#include "notifier/emitter.h"
#include "storage/storage.h"

namespace tarn::cmd {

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

}  // namespace tarn::cmd
