// The parts of a configuration (proxy, destinations, storages, default
// commander, tenants) and, in one table, everything that differs from one
// part to another: its names and messages, how its entries are read from a
// service, listed, identified, added and deleted, and how a restore pushes
// them. The restore engine (plan.h) works from this table alone.
//
// Adding a part: a value of Part, a row of the table in parts.cpp, and the
// part's member in Config (config.h).
//
// Thread-safety: the table is constant; the functions of a row keep no
// state, and a step's `run` touches only the client it is given.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/config.h"
#include "core/errors/result.h"
#include "core/types/secrets.h"

namespace tarn::json {
class Value;
class Writer;
}  // namespace tarn::json

namespace tarn::cmd {

class DocumentChecker;
class ListCheck;

// The parts of a configuration, in the order a restore pushes them.
enum class Part { Proxy, Destinations, Storages, Commander, Tenants };
inline constexpr std::array<Part, 5> kAllParts = {Part::Proxy, Part::Destinations, Part::Storages, Part::Commander,
                                                  Part::Tenants};
// The parts that are lists, in the order of their members in a document.
inline constexpr std::array<Part, 3> kListParts = {Part::Storages, Part::Tenants, Part::Destinations};
// "proxy", "destinations", "storages", "commander", "tenants".
std::string_view PartName(Part part);

// A selection of parts.
class PartSet {
 public:
  PartSet() = default;  // no part
  static PartSet All() { return PartSet(0x1f); }
  static PartSet Only(Part p) {
    PartSet s;
    s.Add(p);
    return s;
  }
  bool Has(Part p) const { return (bits_ >> static_cast<int>(p)) & 1u; }
  void Add(Part p) { bits_ |= 1u << static_cast<int>(p); }
  void Remove(Part p) { bits_ &= ~(1u << static_cast<int>(p)); }
  bool IsAll() const { return bits_ == 0x1f; }

 private:
  explicit PartSet(unsigned bits) : bits_(bits) {}
  unsigned bits_ = 0;
};

// The parts named by --parts (all when empty) minus those named by --skip;
// both are comma-separated lists of part names. An unknown name, a list
// that names no part and a selection that leaves no part fail.
Result<PartSet> ParseParts(std::string_view parts, std::string_view skip);
// Empties the parts of `config` that `parts` does not select.
void KeepParts(Config& config, PartSet parts);
// Whether the document holds something for `part` (what a restore pushes).
bool HoldsPart(const Config& config, Part part);
// Whether the document says that it holds `part`, even empty (its
// "parts"); false for documents that do not say.
bool SaysHeld(const Config& config, Part part);
// How many additions a restore of `part` makes: its entries, and the
// absent destinations, which are still sent (and refused).
size_t AdditionCount(const Config& config, Part part);

// An entry as a comparison sees it: the key it is matched by, its
// identifier, what names it for people, and its written JSON form.
struct Entry {
  std::string key;
  std::string id;
  std::string name;
  std::string json;
};

// One HTTP request of a step; `path` is below the API's base ("/api/v1/").
struct PlannedRequest {
  std::string method;
  std::string path;
};

// What a step does to its entry, as a run's summary counts it.
enum class StepKind {
  Add,      // adds the entry (or sets a single slot)
  Replace,  // deletes the service's entry, then adds the document's
  Delete,   // deletes the service's entry
};

// One self-contained unit of work: the requests it makes, in order, the
// entry it concerns, and the work itself.
struct Step {
  std::vector<PlannedRequest> requests;
  std::string name;
  std::string id;
  std::function<Err(const tarnclient::Client&)> run;
  StepKind kind = StepKind::Add;
  // Set when the step's record could not be read again from the document:
  // `run` fails with it and sends nothing.
  Err failure = nullptr;
};

// Steps made one at a time as a phase reaches them, from held records or
// from a part read from the document while it is pushed, so that a part's
// steps are never all held.
struct StepSource {
  size_t count = 0;
  // How many of them replace an entry (delete, then add); the rest add,
  // unless `deletes`.
  size_t replacements = 0;
  // Makes step i; called once for each of 0, 1, 2... in order, from one
  // thread at a time.
  std::function<Step(size_t i)> make;
  // Every step deletes an entry of the service (an overwrite's deletions).
  bool deletes = false;
};

// Every step of a source over held records, made at once.
std::vector<Step> AllSteps(const StepSource& source);

// Which entries of a part a sync pushes, judged one by one as they are
// read: an addition, a replacement, or nothing (the entry is unchanged).
struct EntryJudge {
  size_t count = 0;  // how many it keeps
  std::function<Result<std::optional<StepKind>>(const Entry& e)> judge;
};

// What a phase does about failed steps.
enum class Failures {
  StopAtFirst,  // no step is started once one has failed (one after another:
                // no step after the failed one is attempted); the phase's
                // error is the first failure in document order
  Gather,       // every step is attempted; the phase's error is all
                // failures in document order, as one MultiError
};

// What a backup does with each entry of a list part as it reads it.
struct EntrySink {
  // The entries given so far no longer count (the answer is read again).
  std::function<void()> restart;
  // One entry: what names it (its key, identifier and name; its json is
  // left to `write`), its secrets (which the sink may replace before it
  // writes it) and what writes its JSON form.
  std::function<Err(const Entry& label, const SecretMembers& secrets, const std::function<Err(json::Writer&)>& write)>
      entry;
};

// One row of the table: a part and what is particular to it.
struct PartKind {
  Part part = Part::Proxy;
  std::string_view name{};     // as --parts spells it
  std::string_view failure{};  // wrapped around the part's error by a restore
  std::string_view scope{};    // log scope of the part's replacement ("" when none)
  std::string_view plural{};   // in the part's DEBUG notes ("" when none)
  // A line a failed restore of the part prints before the summary, with the
  // error after it ("" when none).
  std::string_view failureLine{};
  // What a backup says of it: its name in the partial-backup line, the
  // announcement of its reading, and the failure of that ("%s": the error).
  std::string_view readerName{};
  std::string_view retrieving{};
  std::string_view readFailed{};
  // The progress line of a restore, for the parts of many entries.
  std::string_view progress{};
  // A single slot (the proxy, the commander): its one entry's key.
  std::string_view slotKey{};
  // Whether the API deletes its entries; whether its pushes may run side by
  // side; what a failed addition does to the others.
  bool deletable = false;
  bool parallel = false;
  Failures addFailures = Failures::StopAtFirst;
  // An overwrite of a document with nothing to add for it leaves the
  // service's entries alone (unless the document says it is held empty);
  // without this, the additions' phase runs even when empty.
  bool emptyLeavesService = false;

  // The "Restoring ..." line that announces the part.
  std::string (*announcement)(const Config& document) = nullptr;
  // Whether `config` holds something for it (absent entries count); how
  // many entries it holds (absent ones left out); removes it from `config`.
  bool (*holds)(const Config& config) = nullptr;
  size_t (*size)(const Config& config) = nullptr;
  void (*clear)(Config& config) = nullptr;
  // Its entries held in `config`, absent ones left out.
  Result<std::vector<Entry>> (*entries)(const Config& config) = nullptr;
  // Its entries left in the stored document, each given to `each` as it
  // is read (null for parts that are always held).
  Err (*deferredEntries)(const Config& config, const std::function<Err(Entry&&)>& each) = nullptr;
  // A copy of `document` holding only its entries whose keys are in `keys`.
  Config (*only)(const Config& document, const std::set<std::string>& keys) = nullptr;
  // The steps that add the document's held entries, each made when a
  // phase reaches it (so that a list of any length is not held twice); the
  // source refers to the records of `document`, which must outlive it.
  StepSource (*additions)(const Config& document) = nullptr;
  // The same for entries left in the stored document, made as they are
  // read (an empty source when there are none; null for parts that are
  // always held); with `judge`, only the entries it keeps, as it says.
  StepSource (*deferredAdditions)(const Config& document, const EntryJudge* judge) = nullptr;
  // The step that deletes the service's entry `id` (deletable parts only).
  Step (*deletion)(const std::string& id, const std::string& name) = nullptr;
  // Reads the part from a service into `into` (a commander that the
  // service does not have is absent, not a failure).
  Err (*read)(const tarnclient::Client& client, Config& into) = nullptr;
  // Reads a list part from a service entry by entry, each given to `sink`
  // as soon as it is read (null for the single slots).
  Err (*stream)(const tarnclient::Client& client, const EntrySink& sink) = nullptr;
  // The same from a Braelgate 2.x server (null when it has no such part).
  Err (*readLegacy)(const braelclient::Client& client, Config& into) = nullptr;

  // Its member in the document ("defaultCommander"), and the offline check
  // of that member (document_check.h), giving the entries it holds.
  std::string_view documentKey{};
  size_t (*check)(const json::Value& member, const std::string& path, DocumentChecker& c) = nullptr;
  // A list part's check, one entry at a time, at the list's JSON path
  // (null for the single slots, which have `check`).
  std::unique_ptr<ListCheck> (*listCheck)(std::string path, DocumentChecker& c) = nullptr;

  // The key an entry is matched by: the slot's, else its identifier.
  std::string KeyOf(const std::string& id) const { return slotKey.empty() ? id : std::string(slotKey); }
};

// The row of `part`.
const PartKind& KindOf(Part part);

// Gives every entry of `part` in `config` to `each`, in document order:
// those held, then those left in the stored document. Stops at the first
// failure, of the reading or of `each`.
[[nodiscard]] Err ForEachEntry(const Config& config, Part part, const std::function<Err(Entry&&)>& each);

}  // namespace tarn::cmd
