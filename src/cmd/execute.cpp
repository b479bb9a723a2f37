#include "cmd/execute.h"

#include <atomic>
#include <optional>

#include "clientlib/error.h"
#include "cmd/progress.h"
#include "cmd/utils.h"
#include "core/http/request.h"
#include "core/http/status_errors.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

std::atomic<int> interruptSignal{0};
// Set once a step finds nothing listening at the service's address.
std::atomic<bool> serviceGone{false};

// Whether no new step may start: an interruption, a spent retry budget,
// or a service that went away.
bool stopStarting() {
  return Interrupted() != 0 || http::RetryBudgetExhausted() || serviceGone.load();
}

}  // namespace

std::vector<StepOutcome> RunSteps(const tarnclient::Client& client, const Phase& phase, const StepRunner& runner) {
  std::vector<StepOutcome> out(phase.steps.size());
  std::atomic<bool> failed{false};
  auto task = [&](size_t i) {
    if (stopStarting() || (phase.failures == Failures::StopAtFirst && failed.load())) return;
    out[i].attempted = true;
    const uint64_t refusedBefore = http::RefusedConnections();
    out[i].err = phase.steps[i].run(client);
    // A step that met a refused connection (itself, or a look-up it made)
    // found the service gone.
    if (out[i].err && http::RefusedConnections() != refusedBefore) serviceGone.store(true);
    if (out[i].err) failed.store(true);
    if (runner.stepEnded) runner.stepEnded();
  };
  if (phase.parallel && runner.pool != nullptr) {
    // Each slot is written by one worker and read once all have ended.
    runner.pool->RunOrdered(out.size(), task, [](size_t) {});
  } else {
    for (size_t i = 0; i < out.size(); ++i) task(i);
  }
  return out;
}

[[nodiscard]] Err Execute(const tarnclient::Client& client, const Config& document, PartSet parts,
                          const Planner& planner, RunCounts& counts, int jobs) {
  MultiError failures;
  // One pool for the run: a worker keeps its connection from part to part.
  sync::WorkerPool pool(jobs);
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    const PartKind& kind = KindOf(part);
    if (stopStarting()) {
      counts.notAttempted += kind.additions(document).size();
      continue;
    }
    Verbose("%s", kind.announcement(document));
    log::Logger log = !kind.scope.empty() ? client.Logger.Child(client.Logger.Topic(), kind.scope) : client.Logger;

    // A failure that stopped a phase (or the planning), else the failures
    // gathered by the phases, in document order. Of the additions refused
    // because the entry already exists, the first is reported in full and
    // the others only counted: one block per entry would bury the rest.
    Err stopped;
    MultiError gathered;
    bool conflictReported = false;
    auto [plan, perr] = planner(part);
    if (perr) {
      stopped = perr;
      counts.failed += 1;
      counts.notAttempted += kind.additions(document).size();
    }
    std::optional<Progress> progress;
    if (!perr) counts.unchanged += plan.unchanged;
    if (!perr && !kind.progress.empty()) progress.emplace(std::string(kind.progress), plan.StepCount());
    StepRunner runner;
    runner.pool = &pool;
    if (progress) runner.stepEnded = [&progress] { progress->Add(); };
    for (size_t ph = 0; !perr && ph < plan.phases.size(); ++ph) {
      const Phase& phase = plan.phases[ph];
      if (!phase.note.empty()) log.Debugf("%s", phase.note);
      std::vector<StepOutcome> outcomes = RunSteps(client, phase, runner);
      Err first;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        const StepOutcome& o = outcomes[i];
        // A request that an interruption stopped before it was sent (or
        // while it waited to be sent again) counts as not attempted.
        if (!o.attempted || (o.err && Is(o.err, http::Interrupted))) {
          ++counts.notAttempted;
        } else if (o.err) {
          ++counts.failed;
          if (!first) first = o.err;
          if (phase.failures != Failures::Gather) continue;
          if (IsConflict(o.err)) {
            if (conflictReported) {
              ++counts.moreConflicts[static_cast<size_t>(part)];
              continue;
            }
            conflictReported = true;
          }
          gathered.Append(o.err);
        } else {
          ++counts.done;
          switch (phase.steps[i].kind) {
            case StepKind::Add:
              ++counts.added;
              break;
            case StepKind::Replace:
              ++counts.replaced;
              break;
            case StepKind::Delete:
              ++counts.deleted;
              break;
          }
        }
      }
      if (first && phase.failures == Failures::StopAtFirst && !stopped) stopped = first;
      if (first && phase.endsPart) {
        for (size_t rest = ph + 1; rest < plan.phases.size(); ++rest) {
          counts.notAttempted += plan.phases[rest].steps.size();
        }
        break;
      }
    }
    progress.reset();
    const Err partErr = stopped ? stopped : gathered.AsError();
    if (partErr) {
      if (!kind.failureLine.empty()) Error("%s%s", kind.failureLine, partErr);
      failures.Append(WrapMessage(std::string(kind.failure), partErr));
    }
  }
  return failures.AsError();
}

bool IsConflict(const Err& err) {
  if (Is(err, http::errors::Conflict)) return true;
  // The service's own error body carries the status.
  auto api = As<tarnclient::APIError>(err);
  return api != nullptr && api->Code == 409;
}

bool ServiceGone() {
  return serviceGone.load();
}

void RequestInterrupt(int signal) {
  int expected = 0;
  interruptSignal.compare_exchange_strong(expected, signal);
}

int Interrupted() {
  return interruptSignal.load();
}

}  // namespace tarn::cmd
