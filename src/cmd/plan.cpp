#include "cmd/plan.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "clientlib/error.h"
#include "cmd/cli.h"
#include "cmd/progress.h"
#include "cmd/utils.h"
#include "core/http/request.h"
#include "core/http/status_errors.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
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

// The names of the members that differ between two JSON values, nested
// objects descended into ("config.bucket").
void differingFields(const json::Value& a, const json::Value& b, const std::string& prefix,
                     std::vector<std::string>& out) {
  if (a.IsObject() && b.IsObject()) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const json::Value* v : {&a, &b}) {
      v->ForEachMember([&](const std::string& name, const json::Value&) {
        if (seen.insert(name).second) names.push_back(name);
        return true;
      });
    }
    for (const auto& name : names) {
      differingFields(a.FindExact(name), b.FindExact(name), prefix.empty() ? name : prefix + "." + name, out);
    }
    return;
  }
  if (!json::Same(a, b)) out.push_back(prefix.empty() ? "value" : prefix);
}

// The fields in which two written entries differ; empty when they are the
// same.
std::vector<std::string> fieldsThatDiffer(const std::string& document, const std::string& service) {
  if (document == service) return {};
  std::vector<std::string> out;
  auto a = json::Parse(document);
  auto b = json::Parse(service);
  if (a.err || b.err) return {"value"};
  differingFields(a.value, b.value, "", out);
  return out;
}

}  // namespace

bool OverwriteDeletes(const Config& document, Part part) {
  const PartKind& kind = KindOf(part);
  if (!kind.deletable) return false;
  // Storages and tenants with nothing to add leave the service alone,
  // unless the document says the part is empty: then it is emptied.
  const bool nothingToAdd = kind.emptyLeavesService && kind.size(document) == 0;
  return !nothingToAdd || SaysHeld(document, part);
}

PartSet PartsInPlay(const Config& document, PartSet selected, Mode mode, bool prune) {
  const bool deletesTheRest = mode == Mode::Overwrite || (mode == Mode::Sync && prune);
  PartSet out;
  for (Part p : kAllParts) {
    if (!selected.Has(p)) continue;
    if (HoldsPart(document, p) || (deletesTheRest && KindOf(p).deletable && SaysHeld(document, p))) out.Add(p);
  }
  return out;
}

Result<std::vector<PartDifferences>> Compare(const Config& document, const Config& service, PartSet parts) {
  std::vector<PartDifferences> out;
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    auto [mine, err] = KindOf(part).entries(document);
    if (err) return err;
    auto [theirs, serr] = KindOf(part).entries(service);
    if (serr) return serr;
    std::map<std::string, const Entry*> byKey;
    for (const auto& e : theirs) byKey.emplace(e.key, &e);
    PartDifferences pd;
    pd.part = part;
    std::set<std::string> matched;
    for (const auto& e : mine) {
      // An entry without an identifier cannot be matched: the service gives
      // it one when it is added.
      auto it = e.key.empty() ? byKey.end() : byKey.find(e.key);
      if (it == byKey.end()) {
        pd.differences.push_back({Difference::Kind::Add, e.id, e.name, {}});
        continue;
      }
      matched.insert(e.key);
      std::vector<std::string> fields = fieldsThatDiffer(e.json, it->second->json);
      if (fields.empty()) {
        ++pd.same;
      } else {
        pd.differences.push_back({Difference::Kind::Change, e.id, e.name, std::move(fields)});
      }
    }
    for (const auto& e : theirs) {
      if (!matched.contains(e.key)) pd.differences.push_back({Difference::Kind::Remove, e.id, e.name, {}});
    }
    out.push_back(std::move(pd));
  }
  return out;
}

[[nodiscard]] Err ReadPart(const tarnclient::Client& client, Part part, Config& into) {
  return KindOf(part).read(client, into);
}

Result<Config> ReadParts(const tarnclient::Client& client, PartSet parts) {
  Config out;
  for (Part p : kAllParts) {
    if (!parts.Has(p)) continue;
    if (Err e = ReadPart(client, p, out)) return e;
  }
  return out;
}

size_t PartPlan::StepCount() const {
  size_t n = 0;
  for (const auto& ph : phases) n += ph.steps.size();
  return n;
}

Result<PartPlan> PlanPart(const Config& document, Part part, Mode mode, const Config* service, bool prune) {
  PartPlan plan;
  plan.part = part;
  const PartKind& kind = KindOf(part);
  const bool parallel = kind.parallel;

  if (mode == Mode::Sync) {
    if (!service) return NewPlain("a sync needs the service's configuration");
    auto [diffs, err] = Compare(document, *service, PartSet::Only(part));
    if (err) return err;
    // What only the service has goes first, so that nothing it holds is in
    // the way of what comes; a failed deletion does not stop the additions.
    Phase prunes;
    prunes.failures = Failures::Gather;
    prunes.parallel = parallel;
    prunes.endsPart = false;
    Phase phase;
    phase.failures = Failures::Gather;
    phase.parallel = parallel;
    std::set<std::string> toAdd, toReplace;
    for (const auto& d : diffs.front().differences) {
      if (d.kind == Difference::Kind::Remove) {
        if (prune && kind.deletable) prunes.steps.push_back(kind.deletion(d.id, d.name));
      } else if (d.kind == Difference::Kind::Add) {
        toAdd.insert(kind.KeyOf(d.id));
      } else {
        toReplace.insert(kind.KeyOf(d.id));
      }
    }
    std::set<std::string> keys = toAdd;
    keys.insert(toReplace.begin(), toReplace.end());
    for (Step& add : kind.additions(kind.only(document, keys))) {
      if (toReplace.contains(kind.KeyOf(add.id)) && kind.deletable) {
        // The API has no update: the old entry goes, then the new one comes.
        Step del = kind.deletion(add.id, add.name);
        Step both;
        both.requests = {del.requests.front(), add.requests.front()};
        both.name = add.name;
        both.id = add.id;
        both.kind = StepKind::Replace;
        both.run = [first = std::move(del.run), then = std::move(add.run)](const tarnclient::Client& client) -> Err {
          if (Err e = first(client)) return e;
          return then(client);
        };
        phase.steps.push_back(std::move(both));
      } else {
        phase.steps.push_back(std::move(add));
      }
    }
    plan.unchanged = diffs.front().same;
    if (!prunes.steps.empty()) plan.phases.push_back(std::move(prunes));
    if (!phase.steps.empty()) plan.phases.push_back(std::move(phase));
    return plan;
  }

  if (mode == Mode::Overwrite && kind.deletable) {
    if (!OverwriteDeletes(document, part)) return plan;
    if (!service) return NewPlain("an overwrite needs the service's configuration");
    auto [existing, err] = kind.entries(*service);
    if (err) return err;
    Phase deletes;
    deletes.failures = Failures::StopAtFirst;
    deletes.parallel = parallel;
    for (const auto& e : existing) deletes.steps.push_back(kind.deletion(e.id, e.name));
    plan.phases.push_back(std::move(deletes));
  }
  Phase adds;
  adds.failures = kind.addFailures;
  adds.parallel = parallel;
  adds.steps = kind.additions(document);
  if (!kind.plural.empty()) adds.note = text::Sprintf("Adding %d %s", adds.steps.size(), kind.plural);
  // Storages and tenants with nothing to add send nothing at all.
  if (!adds.steps.empty() || !kind.emptyLeavesService) plan.phases.push_back(std::move(adds));
  return plan;
}

Planner MakePlanner(const tarnclient::Client& client, const Config& document, Mode mode, const Config* service,
                    bool prune) {
  return [&client, &document, mode, service, prune](Part part) -> Result<PartPlan> {
    const PartKind& kind = KindOf(part);
    if (mode != Mode::Overwrite || !kind.deletable) return PlanPart(document, part, mode, service, prune);
    if (!OverwriteDeletes(document, part)) return PartPlan{part, {}};
    log::Logger log = client.Logger.Child(client.Logger.Topic(), kind.scope);
    log.Debugf("Collecting existing %s", kind.plural);
    Config existing;
    if (Err e = kind.read(client, existing)) return e;
    log.Debugf("Found %d %s", kind.size(existing), kind.plural);
    return PlanPart(document, part, mode, &existing, prune);
  };
}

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
