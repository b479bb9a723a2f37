// The comparison of a backup document with what a service holds, part by
// part (proxy, destinations, storages, commander, tenants), and the reading
// of a service's parts. Entries are matched by the key their part's row
// gives (cmd/parts.h: destinations by GetID(), storages and tenants by ID;
// the proxy and the default commander are single slots) and are equal when
// their written JSON forms are equal.
//
// Thread-safety: pure functions over the values given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "clientlib/client.h"
#include "cmd/config.h"
#include "cmd/parts.h"
#include "core/errors/result.h"

namespace tarn::cmd {

// One difference of a part.
struct Difference {
  enum class Kind { Add, Change, Remove };  // only in the document, differs, only on the service
  Kind kind = Kind::Add;
  std::string id;
  std::string name;
  // Change: the names of the fields that differ (dotted for nested
  // members); never their values.
  std::vector<std::string> fields;
};

struct PartDifferences {
  Part part = Part::Proxy;
  std::vector<Difference> differences;  // additions and changes in document order, then removals
  size_t same = 0;                      // entries of the document that the service holds as they are
};

// Compares the selected parts of `document` with `service`. Fails only when
// an entry cannot be written as JSON.
Result<std::vector<PartDifferences>> Compare(const Config& document, const Config& service, PartSet parts);

// Reads one part of a service into `into` (a commander that the service
// does not have is absent, not a failure).
[[nodiscard]] Err ReadPart(const tarnclient::Client& client, Part part, Config& into);
// Reads the selected parts of a service.
Result<Config> ReadParts(const tarnclient::Client& client, PartSet parts);

}  // namespace tarn::cmd
