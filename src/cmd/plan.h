// The restore engine: one comparison of a backup document with what a
// service holds, the plan of requests a restore would make, and the
// executor that runs that plan part by part.
//
// A document and a service are compared part by part (proxy, destinations,
// storages, commander, tenants). Entries are matched by identifier
// (destinations by GetID(), storages and tenants by ID; the proxy and the
// default commander are single slots) and are equal when their written JSON
// forms are equal.
//
// A plan is built one part at a time (PlanPart). Each part's plan is a list
// of phases; each phase a list of self-contained steps. The executor
// (Execute) walks the parts in restore order and hands each phase to
// RunSteps, which runs the steps of a parallel phase (storages, tenants) on
// the workers of a pool, several at once, and the others one after another:
// a step takes the client it should use, and its outcome is reported in the
// step's own slot, so failures are always gathered in document order.
// Phases run one after the other, so the deletions of a part have all
// ended before its additions start.
//
// Thread-safety: the plan and its steps are plain values. A step's `run`
// touches nothing but the client it is given (whose operations may run on
// several threads at once) and the records it holds, which it only reads.
// Interruption (RequestInterrupt) may be requested from a signal handler.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/client.h"
#include "cmd/config.h"
#include "cmd/parts.h"
#include "core/errors/result.h"
#include "core/sync/ordered_pool.h"

namespace tarn::cmd {

// ---- comparison ----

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

// ---- reading a service ----

// Reads one part of a service into `into` (a commander that the service
// does not have is absent, not a failure).
[[nodiscard]] Err ReadPart(const tarnclient::Client& client, Part part, Config& into);
// Reads the selected parts of a service.
Result<Config> ReadParts(const tarnclient::Client& client, PartSet parts);

// ---- plan ----

// How a restore treats what the service already has.
enum class Mode {
  Additive,   // adds every entry of the document beside what exists
  Overwrite,  // deletes every existing entry of a part, then adds all
  Sync,       // adds what is missing, replaces what changed (delete, add)
};
// The parts of `document` that `selected` selects and a restore in `mode`
// works on: those it holds something for, and, when the restore deletes
// what the document lacks (an overwrite, a sync with `prune`), those it
// says it holds empty, whose entries on the service then go.
PartSet PartsInPlay(const Config& document, PartSet selected, Mode mode, bool prune);

// Whether an overwrite of `part` with `document` deletes the service's
// entries: a part whose entries can be deleted, unless the document has
// none to add for a part that is then left alone (storages, tenants) and
// does not say that it holds the part empty.
bool OverwriteDeletes(const Config& document, Part part);

struct Phase {
  std::vector<Step> steps;
  Failures failures = Failures::Gather;
  // Logged at DEBUG before the phase runs (may be empty).
  std::string note;
  // Whether its steps may run side by side (storages and tenants; the
  // destinations and the single slots go one at a time).
  bool parallel = false;
  // Whether a failure in this phase ends the part (else the next phases
  // still run and the part's error gathers the failures of both).
  bool endsPart = true;
};

// The plan of one part; the phases run in order, and a failed phase ends
// the part unless it says otherwise.
struct PartPlan {
  Part part = Part::Proxy;
  std::vector<Phase> phases;
  size_t unchanged = 0;  // entries a sync leaves alone because they are equal
  size_t StepCount() const;
};

// The plan of `part` in `mode`. Overwrite needs `service` to hold that part
// (its entries are deleted); Sync needs `service` and `prune`; Additive
// ignores both.
Result<PartPlan> PlanPart(const Config& document, Part part, Mode mode, const Config* service, bool prune);

// ---- executor ----

// The outcome of one step.
struct StepOutcome {
  bool attempted = false;
  Err err;
};

// How RunSteps runs a phase.
struct StepRunner {
  // The workers of a parallel phase; null, or one worker: one step after
  // another on the calling thread.
  sync::WorkerPool* pool = nullptr;
  // Called after each attempted step, on the thread that ran it.
  std::function<void()> stepEnded;
};

// Runs the steps of one phase with `client`; outcome i belongs to step i.
// Stops starting steps once an interruption is requested, and, for
// Failures::StopAtFirst, after the first failure (steps already started
// still end and are reported).
std::vector<StepOutcome> RunSteps(const tarnclient::Client& client, const Phase& phase, const StepRunner& runner = {});

// Counts of steps over a whole run.
struct RunCounts {
  size_t done = 0;
  size_t failed = 0;
  size_t notAttempted = 0;
  // The steps done, by what they did, and the entries a sync left alone.
  size_t added = 0;
  size_t replaced = 0;
  size_t deleted = 0;
  size_t unchanged = 0;
  // Per part (indexed by Part), the additions refused because the entry
  // already exists, past the first one: only the first is reported in full.
  std::array<size_t, kAllParts.size()> moreConflicts{};

  size_t Attempted() const { return done + failed; }
};

// Whether `err` says that the entry already exists on the service (409).
bool IsConflict(const Err& err);

// Gives the plan of a part when the executor reaches it (reading the
// service then, if the mode needs it).
using Planner = std::function<Result<PartPlan>(Part)>;

// The planner of a restore in `mode`. Additive plans from the document
// alone. Overwrite reads the existing entries of a part when the part is
// reached (with `client`), so each part's read comes right before its
// deletions. Sync plans from `service`, read beforehand.
Planner MakePlanner(const tarnclient::Client& client, const Config& document, Mode mode, const Config* service,
                    bool prune);

// Runs the parts of `document` that `parts` names (PartsInPlay), in
// restore order: announces each part, plans it, runs its phases
// (parallel ones on `jobs` workers, kept for the whole run), showing the
// progress of the parts of several entries. A failed part is reported as
// restore always has ("Failed to restore Storages", ...) and the others
// still run. Gives the failures as one error (null when none) and the
// counts.
[[nodiscard]] Err Execute(const tarnclient::Client& client, const Config& document, PartSet parts,
                          const Planner& planner, RunCounts& counts, int jobs = 1);

// Whether a request of the run found nothing listening at the service's
// address: the service went away, and no new request is started.
bool ServiceGone();

// Asks a running restore to start no new request (async-signal-safe);
// `signal` is remembered for the exit code.
void RequestInterrupt(int signal);
// The signal that interrupted the run, or 0.
int Interrupted();

}  // namespace tarn::cmd
