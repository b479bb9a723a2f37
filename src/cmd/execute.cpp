#include "cmd/execute.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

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

void RunSteps(const tarnclient::Client& client, const Phase& phase, const StepRunner& runner,
              const std::function<void(size_t i, StepOutcome outcome)>& taken) {
  const bool pooled = phase.parallel && runner.pool != nullptr;
  std::atomic<bool> failed{false};
  // A source's steps are made in order under their own lock (making one may
  // read a piece of a document): the worker of step i may find that the
  // worker of step i+1 made it already.
  std::mutex sourceMu;
  size_t made = 0;
  std::map<size_t, Step> madeEarly;
  // Outcomes of a pooled phase between their end and their turn: a worker
  // that ends a step never waits for a reading to post its outcome.
  std::mutex mu;
  std::unordered_map<size_t, StepOutcome> ended;
  auto sourced = [&](size_t i) -> Step {
    std::lock_guard lock(sourceMu);
    for (; made <= i; ++made) {
      if (made == i) {
        ++made;
        return phase.source.make(i);
      }
      madeEarly.emplace(made, phase.source.make(made));
    }
    auto node = madeEarly.extract(i);
    return std::move(node.mapped());
  };
  auto task = [&](size_t i) {
    StepOutcome o;
    if (!stopStarting() && !(phase.failures == Failures::StopAtFirst && failed.load())) {
      Step own;
      const Step& step = phase.source.make ? (own = sourced(i)) : phase.steps[i];
      o.attempted = true;
      o.kind = step.kind;
      const uint64_t refusedBefore = http::RefusedConnections();
      o.err = step.run(client);
      // A step that met a refused connection (itself, or a look-up it made)
      // found the service gone.
      if (o.err && http::RefusedConnections() != refusedBefore) serviceGone.store(true);
      if (o.err) failed.store(true);
      if (runner.stepEnded) runner.stepEnded();
    }
    if (!pooled) return taken(i, std::move(o));
    std::lock_guard lock(mu);
    ended.emplace(i, std::move(o));
  };
  if (pooled) {
    runner.pool->RunOrdered(phase.Size(), task, [&](size_t i) {
      std::unique_lock lock(mu);
      StepOutcome o = std::move(ended.extract(i).mapped());
      lock.unlock();
      taken(i, std::move(o));
    });
  } else {
    for (size_t i = 0; i < phase.Size(); ++i) task(i);
  }
}

std::vector<StepOutcome> RunSteps(const tarnclient::Client& client, const Phase& phase, const StepRunner& runner) {
  std::vector<StepOutcome> out(phase.Size());
  RunSteps(client, phase, runner, [&out](size_t i, StepOutcome o) { out[i] = std::move(o); });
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
      counts.notAttempted += AdditionCount(document, part);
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
      counts.notAttempted += AdditionCount(document, part);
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
      Err first;
      RunSteps(client, phase, runner, [&](size_t, StepOutcome o) {
        // A request that an interruption stopped before it was sent (or
        // while it waited to be sent again) counts as not attempted.
        if (!o.attempted || (o.err && Is(o.err, http::Interrupted))) {
          ++counts.notAttempted;
        } else if (o.err) {
          ++counts.failed;
          if (!first) first = o.err;
          if (phase.failures != Failures::Gather) return;
          if (IsConflict(o.err)) {
            if (conflictReported) {
              ++counts.moreConflicts[static_cast<size_t>(part)];
              return;
            }
            conflictReported = true;
          }
          gathered.Append(o.err);
        } else {
          ++counts.done;
          switch (o.kind) {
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
      });
      if (first && phase.failures == Failures::StopAtFirst && !stopped) stopped = first;
      if (first && phase.endsPart) {
        for (size_t rest = ph + 1; rest < plan.phases.size(); ++rest) {
          counts.notAttempted += plan.phases[rest].Size();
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
