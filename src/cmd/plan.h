// The plan of requests a restore makes. A plan is built one part at a
// time (PlanPart). Each part's plan is a list of phases; each phase a list
// of self-contained steps (cmd/parts.h). The executor (execute.h) runs them.
//
// Thread-safety: the plan and its steps are plain values. A step's `run`
// touches nothing but the client it is given (whose operations may run on
// several threads at once) and the records it holds, which it only reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "clientlib/client.h"
#include "cmd/compare.h"
#include "cmd/config.h"
#include "cmd/parts.h"
#include "core/errors/result.h"

namespace tarn::cmd {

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
  // Its steps: those held here, else the `source.count` that `source` makes.
  std::vector<Step> steps;
  StepSource source;
  Failures failures = Failures::Gather;
  // Logged at DEBUG before the phase runs (may be empty).
  std::string note;
  // Whether its steps may run side by side (storages and tenants; the
  // destinations and the single slots go one at a time).
  bool parallel = false;
  // Whether a failure in this phase ends the part (else the next phases
  // still run and the part's error gathers the failures of both).
  bool endsPart = true;

  size_t Size() const { return source.make ? source.count : steps.size(); }
};

// Gives every step of `phase` to `each`, in order, making those of its
// source: for a plan that is shown, not run (a source that reads the
// document is read once). Stops at the first step whose record could not
// be read again, or at the first failure of `each`, and gives it.
[[nodiscard]] Err ForEachStep(const Phase& phase, const std::function<Err(const Step&)>& each);

// The plan of one part; the phases run in order, and a failed phase ends
// the part unless it says otherwise.
struct PartPlan {
  Part part = Part::Proxy;
  std::vector<Phase> phases;
  size_t unchanged = 0;  // entries a sync leaves alone because they are equal
  size_t StepCount() const;
};

// The plan of `part` in `mode`. Overwrite needs `service` to hold that part
// (its entries are deleted); Sync needs `prune` and either `compared`, the
// part's comparison with the service, or `service`, compared then;
// Additive ignores them.
Result<PartPlan> PlanPart(const Config& document, Part part, Mode mode, const Config* service, bool prune,
                          const Comparisons* compared = nullptr);

// Gives the plan of a part when the executor reaches it (reading the
// service then, if the mode needs it).
using Planner = std::function<Result<PartPlan>(Part)>;

// The planner of a restore in `mode`. Additive plans from the document
// alone. Overwrite reads the existing entries of a part when the part is
// reached (with `client`), so each part's read comes right before its
// deletions. Sync plans from `compared`, the comparison of every part in
// play with the service, made beforehand.
Planner MakePlanner(const tarnclient::Client& client, const Config& document, Mode mode, const Comparisons* compared,
                    bool prune);

}  // namespace tarn::cmd
