#include "cmd/plan.h"

#include <cstdint>
#include <memory>
#include <set>

#include "core/text/format.h"

namespace tarn::cmd {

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

size_t PartPlan::StepCount() const {
  size_t n = 0;
  for (const auto& ph : phases) n += ph.Size();
  return n;
}

namespace {

// The step that replaces the service's entry by the document's `add`: the
// API has no update, so the old entry goes, then the new one comes.
Step replacing(const PartKind& kind, Step add) {
  Step del = kind.deletion(add.id, add.name);
  Step both;
  both.requests = {del.requests.front(), add.requests.front()};
  both.name = std::move(add.name);
  both.id = std::move(add.id);
  both.kind = StepKind::Replace;
  both.run = [first = std::move(del.run), then = std::move(add.run)](const tarnclient::Client& client) -> Err {
    if (Err e = first(client)) return e;
    return then(client);
  };
  return both;
}

// The entries of a part that an overwrite deletes, as the service named
// them (identifier and name only), kept in a spool as they are read: the
// deletions are made from them one at a time.
struct ExistingEntries {
  EntrySpool spool;
  size_t count = 0;
  uint64_t next = 0;  // where the next entry to delete starts

  [[nodiscard]] Err Add(const Entry& label) {
    ++count;
    return spool.Add({{}, label.id, label.name, {}}).err;
  }
  [[nodiscard]] Err Clear() {
    count = 0;
    return spool.Clear();
  }
};

// The deletions of the entries `existing` holds, one step each, made as a
// phase reaches it.
StepSource deletionsOf(const PartKind& kind, std::shared_ptr<ExistingEntries> existing) {
  const size_t count = existing->count;
  StepSource source{count, 0, [&kind, existing = std::move(existing)](size_t i) -> Step {
                      if (i == 0) existing->next = 0;
                      auto [e, err] = existing->spool.ReadNext(existing->next);
                      if (err) {
                        Step failed = kind.deletion("", "");
                        failed.run = [err](const tarnclient::Client&) { return err; };
                        failed.failure = err;
                        return failed;
                      }
                      return kind.deletion(e.id, e.name);
                    }};
  source.deletes = true;
  return source;
}

// The plan of `part`; an overwrite deletes the entries `existing` names.
Result<PartPlan> planPart(const Config& document, Part part, Mode mode, const Config* service,
                          std::shared_ptr<ExistingEntries> existing, bool prune, const Comparisons* compared);

// The plan of a sync of `part` from its comparison with the service.
PartPlan planSync(const Config& document, Part part, const std::shared_ptr<PartComparison>& comparison, bool prune) {
  PartPlan plan;
  plan.part = part;
  const PartKind& kind = KindOf(part);
  const PartDifferences& diffs = comparison->Differences();
  // What only the service has goes first, so that nothing it holds is in
  // the way of what comes; a failed deletion does not stop the additions.
  Phase prunes;
  prunes.failures = Failures::Gather;
  prunes.parallel = kind.parallel;
  prunes.endsPart = false;
  Phase phase;
  phase.failures = Failures::Gather;
  phase.parallel = kind.parallel;
  std::set<std::string> toAdd, toReplace;
  size_t pushed = 0, changed = 0;
  for (const auto& d : diffs.differences) {
    if (d.kind == Difference::Kind::Remove) {
      if (prune && kind.deletable) prunes.steps.push_back(kind.deletion(d.id, d.name));
      continue;
    }
    ++pushed;
    changed += d.kind == Difference::Kind::Change;
    (d.kind == Difference::Kind::Add ? toAdd : toReplace).insert(kind.KeyOf(d.id));
  }
  const bool replaces = kind.deletable;
  // The entries left in the document are judged again as they are read:
  // those that differ are pushed, the others skipped.
  EntryJudge judge{pushed, [comparison, replaces](const Entry& e) -> Result<std::optional<StepKind>> {
                     auto [verdict, err] = comparison->Judge(e);
                     if (err) return err;
                     if (!verdict) return std::optional<StepKind>();
                     const bool replace = *verdict == Difference::Kind::Change && replaces;
                     return std::optional<StepKind>(replace ? StepKind::Replace : StepKind::Add);
                   }};
  StepSource source = kind.deferredAdditions != nullptr ? kind.deferredAdditions(document, &judge) : StepSource{};
  if (source.make) {
    phase.source = {source.count, replaces ? changed : 0, [&kind, make = std::move(source.make)](size_t i) {
                      Step step = make(i);
                      return step.kind == StepKind::Replace ? replacing(kind, std::move(step)) : step;
                    }};
  } else {
    std::set<std::string> keys = toAdd;
    keys.insert(toReplace.begin(), toReplace.end());
    for (Step& add : AllSteps(kind.additions(kind.only(document, keys)))) {
      if (toReplace.contains(kind.KeyOf(add.id)) && replaces) {
        phase.steps.push_back(replacing(kind, std::move(add)));
      } else {
        phase.steps.push_back(std::move(add));
      }
    }
  }
  plan.unchanged = diffs.same;
  if (!prunes.steps.empty()) plan.phases.push_back(std::move(prunes));
  if (phase.Size() > 0) plan.phases.push_back(std::move(phase));
  return plan;
}

}  // namespace

Result<PartPlan> PlanPart(const Config& document, Part part, Mode mode, const Config* service, bool prune,
                          const Comparisons* compared) {
  std::shared_ptr<ExistingEntries> existing;
  if (mode == Mode::Overwrite && service != nullptr) {
    auto [entries, err] = KindOf(part).entries(*service);
    if (err) return err;
    existing = std::make_shared<ExistingEntries>();
    for (const Entry& e : entries) {
      if (Err aerr = existing->Add(e)) return aerr;
    }
  }
  return planPart(document, part, mode, service, std::move(existing), prune, compared);
}

namespace {

Result<PartPlan> planPart(const Config& document, Part part, Mode mode, const Config* service,
                          std::shared_ptr<ExistingEntries> existing, bool prune, const Comparisons* compared) {
  PartPlan plan;
  plan.part = part;
  const PartKind& kind = KindOf(part);
  const bool parallel = kind.parallel;

  if (mode == Mode::Sync) {
    if (compared != nullptr) {
      auto it = compared->find(part);
      if (it == compared->end()) return NewPlain("a sync needs the comparison of each part with the service");
      return planSync(document, part, it->second, prune);
    }
    if (!service) return NewPlain("a sync needs the service's configuration");
    auto [held, err] = CompareHeld(document, *service, PartSet::Only(part));
    if (err) return err;
    return planSync(document, part, held.at(part), prune);
  }

  if (mode == Mode::Overwrite && kind.deletable) {
    if (!OverwriteDeletes(document, part)) return plan;
    if (!existing) return NewPlain("an overwrite needs the service's entries");
    Phase deletes;
    deletes.failures = Failures::StopAtFirst;
    deletes.parallel = parallel;
    deletes.source = deletionsOf(kind, std::move(existing));
    plan.phases.push_back(std::move(deletes));
  }
  Phase adds;
  adds.failures = kind.addFailures;
  adds.parallel = parallel;
  if (kind.deferredAdditions != nullptr) adds.source = kind.deferredAdditions(document, nullptr);
  if (!adds.source.make) adds.source = kind.additions(document);
  if (!kind.plural.empty()) adds.note = text::Sprintf("Adding %d %s", adds.Size(), kind.plural);
  // Storages and tenants with nothing to add send nothing at all.
  if (adds.Size() > 0 || !kind.emptyLeavesService) plan.phases.push_back(std::move(adds));
  return plan;
}

}  // namespace

Err ForEachStep(const Phase& phase, const std::function<Err(const Step&)>& each) {
  auto give = [&each](const Step& step) -> Err { return step.failure ? step.failure : each(step); };
  for (const Step& step : phase.steps) {
    if (Err e = give(step)) return e;
  }
  for (size_t i = 0; phase.source.make && i < phase.source.count; ++i) {
    if (Err e = give(phase.source.make(i))) return e;
  }
  return nullptr;
}

Planner MakePlanner(const tarnclient::Client& client, const Config& document, Mode mode, const Comparisons* compared,
                    bool prune) {
  return [&client, &document, mode, compared, prune](Part part) -> Result<PartPlan> {
    const PartKind& kind = KindOf(part);
    if (mode != Mode::Overwrite || !kind.deletable) return PlanPart(document, part, mode, nullptr, prune, compared);
    if (!OverwriteDeletes(document, part)) return PartPlan{part, {}};
    log::Logger log = client.Logger.Child(client.Logger.Topic(), kind.scope);
    log.Debugf("Collecting existing %s", kind.plural);
    // Read entry by entry: only what names each entry is kept, on disk.
    auto existing = std::make_shared<ExistingEntries>();
    Err kept;
    const EntrySink sink{
        .restart = [&] { kept = existing->Clear(); },
        .entry = [&](const Entry& label, const SecretMembers&, const std::function<Err(json::Writer&)>&) -> Err {
          return existing->Add(label);
        },
    };
    if (Err e = kind.stream(client, sink)) return e;
    if (kept) return kept;
    log.Debugf("Found %d %s", existing->count, kind.plural);
    return planPart(document, part, mode, nullptr, std::move(existing), prune, compared);
  };
}

}  // namespace tarn::cmd
