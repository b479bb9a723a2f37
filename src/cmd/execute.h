// The executor of a restore: walks the parts in restore order and hands
// each phase of their plans to RunSteps, which runs the steps of a parallel
// phase (storages, tenants) on the workers of a pool, several at once, and
// the others one after another: a step takes the client it should use, and
// its outcome is reported in the step's own slot, so failures are always
// gathered in document order. Phases run one after the other, so the
// deletions of a part have all ended before its additions start.
//
// Thread-safety: interruption (RequestInterrupt) may be requested from a
// signal handler; the rest runs on the calling thread and the pool's.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "clientlib/client.h"
#include "cmd/config.h"
#include "cmd/parts.h"
#include "cmd/plan.h"
#include "core/errors/result.h"
#include "core/sync/ordered_pool.h"

namespace tarn::cmd {

// The outcome of one step.
struct StepOutcome {
  bool attempted = false;
  Err err;
  StepKind kind = StepKind::Add;
};

// How RunSteps runs a phase.
struct StepRunner {
  // The workers of a parallel phase; null, or one worker: one step after
  // another on the calling thread.
  sync::WorkerPool* pool = nullptr;
  // Called after each attempted step, on the thread that ran it.
  std::function<void()> stepEnded;
};

// Runs the steps of one phase with `client` and gives the outcome of each
// to `taken`, on the calling thread, in step order, as soon as it and every
// step before it have ended: a phase of any length is reported with the
// memory of the steps in flight. The steps of a phase's source are made as
// the workers reach them. Stops starting steps once an interruption is
// requested, and, for Failures::StopAtFirst, after the first failure (steps
// already started still end and are reported).
void RunSteps(const tarnclient::Client& client, const Phase& phase, const StepRunner& runner,
              const std::function<void(size_t i, StepOutcome outcome)>& taken);
// The same, giving every outcome at once; outcome i belongs to step i.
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
