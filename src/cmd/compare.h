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
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/client.h"
#include "cmd/config.h"
#include "cmd/parts.h"
#include "core/errors/result.h"
#include "core/fs/spool.h"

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

// Entries of a service kept in an unnamed spool in $TMPDIR as they are
// read (fs::Spool), each read back whole from its place: a comparison's,
// and those an overwrite deletes. A record: the lengths of the key, the
// identifier, the name and the written form (4 bytes each), then them.
//
// Thread-safety: an EntrySpool belongs to one thread at a time.
class EntrySpool {
 public:
  // Where a record lies.
  struct Place {
    uint64_t at = 0;
    uint32_t size = 0;
  };
  // Adds `e` at the end; an entry of 4 GiB or more fails.
  Result<Place> Add(const Entry& e);
  // The entry at `place`.
  Result<Entry> Read(Place place) const;
  // The entry that starts at `at`, which moves past it.
  Result<Entry> ReadNext(uint64_t& at) const;
  // Forgets every entry.
  [[nodiscard]] Err Clear() { return spool_.Clear(); }

 private:
  fs::Spool spool_;
  std::string record_;  // the record being added
};

// The comparison of one part, entry by entry: the service's entries first
// (all of them, in the service's order), then the document's, each
// compared as it comes. The service's entries go to a spool in $TMPDIR,
// with, per entry, a hash of its key, a digest of its written form and its
// place in the spool (40 bytes), looked up by key hash in a table that
// passes to a temporary file too once it is larger than a few MiB; memory
// keeps a few bits per entry (whether the document holds its key, which
// places of the table are taken), and an entry's full form is read back
// only when it differs. So a part of any
// length is compared in memory that hardly grows with it.
//
// Two entries of equal written forms have equal keys: a key is the part's
// single slot or an identifier written in the entry.
class PartComparison {
 public:
  // The largest table of slots kept in memory, in bytes.
  static constexpr uint64_t kTableInMemory = 4 << 20;

  explicit PartComparison(Part part, uint64_t tableInMemory = kTableInMemory);
  PartComparison(PartComparison&&) noexcept;
  PartComparison& operator=(PartComparison&&) noexcept;
  ~PartComparison();

  // One entry of the service, after those given before.
  [[nodiscard]] Err AddService(const Entry& e);
  // The service's entries given so far no longer count (its answer is read
  // again).
  [[nodiscard]] Err RestartService();
  // One entry of the document, after those given before; compared at once.
  [[nodiscard]] Err AddDocument(const Entry& e);
  // Every entry has been given: the differences are complete.
  [[nodiscard]] Err Finish();
  // The differences: additions and changes in document order, then (once
  // finished) what only the service holds, in its order.
  const PartDifferences& Differences() const;

  // What AddDocument found for an entry like `e`, judged again (when the
  // document is read again): Add, Change, or nothing when it is the same.
  Result<std::optional<Difference::Kind>> Judge(const Entry& e);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The finished comparisons of some parts.
using Comparisons = std::map<Part, std::shared_ptr<PartComparison>>;
// Their differences, in the parts' order.
std::vector<PartDifferences> DifferencesOf(const Comparisons& compared);

// Compares the selected parts of `document` with `service`. Fails only when
// an entry cannot be written as JSON or the spool cannot be written.
Result<Comparisons> CompareHeld(const Config& document, const Config& service, PartSet parts);
Result<std::vector<PartDifferences>> Compare(const Config& document, const Config& service, PartSet parts);

// Compares the selected parts of `document` with the service behind
// `client`, each part read entry by entry as its answer arrives; with
// `redacted`, each of the service's entries has its secrets replaced by
// placeholders first. A failure to read the document's entries is given
// in `documentFailure` as well.
Result<Comparisons> CompareWithService(const Config& document, const tarnclient::Client& client, PartSet parts,
                                       bool redacted, Err& documentFailure);

}  // namespace tarn::cmd
