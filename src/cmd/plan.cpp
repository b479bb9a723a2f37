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

// How each part is announced and reported by a restore, as it always was.
struct PartText {
  const char* name;
  const char* failure;  // wrapped around the part's error
  const char* scope;    // log scope of the part's replacement ("" when none)
  const char* plural;   // in the part's DEBUG notes
};

const PartText& textOf(Part p) {
  static const PartText texts[] = {
      {"proxy", "Failed to restore proxy", "", ""},
      {"destinations", "Failed to restore Notifier Destinations", "setdestinations", "destinations"},
      {"storages", "Failed to restore Storages", "setstorages", "storages"},
      {"commander", "Failed to restore Default Commander", "", ""},
      {"tenants", "Failed to restore Tenants", "settenants", "tenants"},
  };
  return texts[static_cast<int>(p)];
}

// An entry as the comparison sees it: the key it is matched by, what names
// it for people, and its written JSON form.
struct Entry {
  std::string key;
  std::string id;
  std::string name;
  std::string json;
};

std::string destinationName(const notifier::Emitter& d) {
  const std::string topic = d.GetTopic();
  return d.GetType() + " (topic " + (topic.empty() ? std::string(notifier::kDefaultTopic) : topic) + ")";
}

template <typename T>
std::string written(const T& record) {
  std::string out;
  json::Writer w(out);
  record.WriteJSON(w);
  return out;
}

// The entries of one part, absent list entries left out.
Result<std::vector<Entry>> entriesOf(const Config& c, Part part) {
  std::vector<Entry> out;
  switch (part) {
    case Part::Proxy:
      if (!c.Proxy.empty()) {
        std::string text;
        json::Writer w(text);
        w.String(c.Proxy);
        out.push_back({"proxy", "", "proxy", std::move(text)});
      }
      break;
    case Part::Destinations:
      for (const auto& d : c.Destinations) {
        if (!d) continue;
        out.push_back({d->GetID(), d->GetID(), destinationName(*d), written(*d)});
      }
      break;
    case Part::Storages:
      for (const auto& s : c.Storages) {
        if (!s) continue;
        out.push_back({s->ID.String(), s->ID.String(), s->Name, written(*s)});
      }
      break;
    case Part::Commander:
      if (c.Commander)
        out.push_back({"commander", c.Commander->ID.String(), "default commander", written(*c.Commander)});
      break;
    case Part::Tenants:
      for (const auto& t : c.Tenants) {
        if (!t) continue;
        auto [text, err] = t->MarshalJSON();
        if (err) return err;
        out.push_back({t->ID.String(), t->ID.String(), t->Name, std::move(text)});
      }
      break;
  }
  return out;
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

template <typename T>
size_t presentCount(const std::vector<std::shared_ptr<T>>& list) {
  size_t n = 0;
  for (const auto& p : list) n += p != nullptr;
  return n;
}

// The steps that add the document's entries of `part`.
std::vector<Step> additions(const Config& c, Part part) {
  std::vector<Step> steps;
  switch (part) {
    case Part::Proxy: {
      if (c.Proxy.empty()) break;
      std::string proxy = c.Proxy;
      steps.push_back({{{"POST", "proxy"}}, "proxy", "", [proxy](const tarnclient::Client& client) {
                         return client.SetProxy(proxy);
                       }});
      break;
    }
    case Part::Destinations:
      for (const auto& d : c.Destinations) {
        // An absent entry is still sent to the client, which refuses it.
        steps.push_back({{{"POST", "notifier/emitters"}},
                         d ? destinationName(*d) : "",
                         d ? d->GetID() : "",
                         [d](const tarnclient::Client& client) { return client.AddNotifierDestination(d); }});
      }
      break;
    case Part::Storages:
      for (const auto& s : c.Storages) {
        if (!s) continue;
        steps.push_back({{{"POST", "storages"}}, s->Name, s->ID.String(), [s](const tarnclient::Client& client) {
                           return client.AddStorage(s.get());
                         }});
      }
      break;
    case Part::Commander:
      if (c.Commander) {
        auto commander = std::make_shared<tarnclient::Commander>(*c.Commander);
        steps.push_back(
            {{{"POST", "commander"}},
             "default commander",
             commander->ID.String(),
             [commander](const tarnclient::Client& client) { return client.SetDefaultCommander(commander.get()); }});
      }
      break;
    case Part::Tenants:
      for (const auto& t : c.Tenants) {
        if (!t) continue;
        steps.push_back({{{"POST", "tenants"}}, t->Name, t->ID.String(), [t](const tarnclient::Client& client) {
                           return client.AddTenant(t.get());
                         }});
      }
      break;
  }
  return steps;
}

// The step that deletes the service's entry `id` of `part`.
Step deletionRequest(Part part, const std::string& id, const std::string& name) {
  switch (part) {
    case Part::Destinations:
      return {{{"DELETE", tarnclient::EntryPath("notifier/emitters", id)}},
              name,
              id,
              [id](const tarnclient::Client& client) { return client.DeleteNotifierDestination(id); }};
    case Part::Storages:
      return {
          {{"DELETE", tarnclient::EntryPath("storages", id)}}, name, id, [id](const tarnclient::Client& client) -> Err {
            auto [uuid, err] = Uuid::Parse(id);
            if (err) return err;
            return client.DeleteStorage(uuid);
          }};
    default:
      return {{{"DELETE", tarnclient::EntryPath("tenants", id)}}, name, id, [id](const tarnclient::Client& client) {
                return client.DeleteTenant(id);
              }};
  }
}

Step deletion(Part part, const std::string& id, const std::string& name) {
  Step step = deletionRequest(part, id, name);
  step.kind = StepKind::Delete;
  return step;
}

// Whether a part's entries can be deleted through the API.
bool deletable(Part p) {
  return p == Part::Destinations || p == Part::Storages || p == Part::Tenants;
}

// A copy of `doc` holding only the entries of `part` whose keys are in
// `keys` (for the additions of a sync).
Config onlyKeys(const Config& doc, Part part, const std::set<std::string>& keys) {
  Config out;
  auto keep = [&](const std::string& key) { return keys.contains(key); };
  switch (part) {
    case Part::Proxy:
      if (keep("proxy")) out.Proxy = doc.Proxy;
      break;
    case Part::Commander:
      if (keep("commander")) out.Commander = doc.Commander;
      break;
    case Part::Destinations:
      for (const auto& d : doc.Destinations) {
        if (d && keep(d->GetID())) out.Destinations.push_back(d);
      }
      break;
    case Part::Storages:
      for (const auto& s : doc.Storages) {
        if (s && keep(s->ID.String())) out.Storages.push_back(s);
      }
      break;
    case Part::Tenants:
      for (const auto& t : doc.Tenants) {
        if (t && keep(t->ID.String())) out.Tenants.push_back(t);
      }
      break;
  }
  return out;
}

}  // namespace

std::string_view PartName(Part part) {
  return textOf(part).name;
}

Result<PartSet> ParseParts(std::string_view parts, std::string_view skip) {
  auto parse = [](std::string_view list, std::string_view option, PartSet& out) -> Err {
    const auto words = cli::ListItems(list);
    if (words.empty()) return NewPlain(text::Sprintf("%s names no part", option));
    for (std::string_view word : words) {
      const auto* p = std::find_if(kAllParts.begin(), kAllParts.end(), [&](Part q) { return word == PartName(q); });
      if (p == kAllParts.end()) {
        return NewPlain(text::Sprintf(
            "unknown part %q in %s (known: proxy, destinations, storages, tenants, commander)", word, option));
      }
      out.Add(*p);
    }
    return nullptr;
  };
  PartSet selected = PartSet::All();
  if (!parts.empty()) {
    selected = PartSet();
    if (Err e = parse(parts, "--parts", selected)) return e;
  }
  PartSet skipped;
  if (!skip.empty()) {
    if (Err e = parse(skip, "--skip", skipped)) return e;
  }
  bool any = false;
  for (Part p : kAllParts) {
    if (skipped.Has(p)) selected.Remove(p);
    any = any || selected.Has(p);
  }
  if (!any) {
    return NewPlain(parts.empty() ? text::Sprintf("--skip %s leaves no part to work on", skip)
                                  : text::Sprintf("--parts %s and --skip %s leave no part to work on", parts, skip));
  }
  return selected;
}

void KeepParts(Config& config, PartSet parts) {
  if (!parts.Has(Part::Proxy)) config.Proxy.clear();
  if (!parts.Has(Part::Destinations)) config.Destinations.clear();
  if (!parts.Has(Part::Storages)) config.Storages.clear();
  if (!parts.Has(Part::Commander)) config.Commander.reset();
  if (!parts.Has(Part::Tenants)) config.Tenants.clear();
}

bool HoldsPart(const Config& c, Part part) {
  switch (part) {
    case Part::Proxy:
      return !c.Proxy.empty();
    case Part::Destinations:
      return !c.Destinations.empty();
    case Part::Storages:
      return !c.Storages.empty();
    case Part::Commander:
      return c.Commander.has_value();
    case Part::Tenants:
      return !c.Tenants.empty();
  }
  return false;
}

bool SaysHeld(const Config& c, Part part) {
  return std::find(c.Parts.begin(), c.Parts.end(), PartName(part)) != c.Parts.end();
}

PartSet PartsInPlay(const Config& document, PartSet selected, Mode mode, bool prune) {
  const bool deletesTheRest = mode == Mode::Overwrite || (mode == Mode::Sync && prune);
  PartSet out;
  for (Part p : kAllParts) {
    if (!selected.Has(p)) continue;
    if (HoldsPart(document, p) || (deletesTheRest && deletable(p) && SaysHeld(document, p))) out.Add(p);
  }
  return out;
}

Result<std::vector<PartDifferences>> Compare(const Config& document, const Config& service, PartSet parts) {
  std::vector<PartDifferences> out;
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    auto [mine, err] = entriesOf(document, part);
    if (err) return err;
    auto [theirs, serr] = entriesOf(service, part);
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
  switch (part) {
    case Part::Proxy: {
      auto [proxy, err] = client.GetProxy();
      if (err) return err;
      into.Proxy = std::move(proxy);
      return nullptr;
    }
    case Part::Destinations: {
      auto [list, err] = client.GetNotifierDestinations();
      if (err) return err;
      into.Destinations = std::move(list);
      return nullptr;
    }
    case Part::Storages: {
      auto [list, err] = client.GetStorages();
      if (err) return err;
      into.Storages.clear();
      for (auto& s : list) into.Storages.push_back(std::make_shared<storage::Storage>(std::move(s)));
      return nullptr;
    }
    case Part::Commander: {
      auto [commander, err] = client.GetDefaultCommander();
      // A service without a default commander answers "not found".
      if (err && !Is(err, errors::NotFound)) return err;
      into.Commander = err ? std::nullopt : std::move(commander);
      return nullptr;
    }
    case Part::Tenants: {
      auto [list, err] = client.GetTenants();
      if (err) return err;
      into.Tenants.clear();
      for (auto& t : list) into.Tenants.push_back(std::make_shared<tarnclient::Tenant>(std::move(t)));
      return nullptr;
    }
  }
  return nullptr;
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
  const PartText& t = textOf(part);
  // Destinations stop at their first failure; storages and tenants try
  // every entry. Single-slot parts have one step.
  const Failures addFailures =
      part == Part::Storages || part == Part::Tenants ? Failures::Gather : Failures::StopAtFirst;
  // Storages and tenants are independent entries, sent side by side.
  const bool parallel = part == Part::Storages || part == Part::Tenants;

  if (mode == Mode::Sync) {
    if (!service) return NewPlain("a sync needs the service's configuration");
    auto [diffs, err] = Compare(document, *service, [&] {
      PartSet s = PartSet::All();
      for (Part p : kAllParts) {
        if (p != part) s.Remove(p);
      }
      return s;
    }());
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
        if (prune && deletable(part)) prunes.steps.push_back(deletion(part, d.id, d.name));
      } else if (d.kind == Difference::Kind::Add) {
        toAdd.insert(part == Part::Proxy ? "proxy" : part == Part::Commander ? "commander" : d.id);
      } else {
        toReplace.insert(part == Part::Proxy ? "proxy" : part == Part::Commander ? "commander" : d.id);
      }
    }
    std::set<std::string> keys = toAdd;
    keys.insert(toReplace.begin(), toReplace.end());
    for (Step& add : additions(onlyKeys(document, part, keys), part)) {
      const std::string key = part == Part::Proxy ? "proxy" : part == Part::Commander ? "commander" : add.id;
      if (toReplace.contains(key) && deletable(part)) {
        // The API has no update: the old entry goes, then the new one comes.
        Step del = deletion(part, add.id, add.name);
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

  if (mode == Mode::Overwrite && deletable(part)) {
    // Storages and tenants with nothing to add leave the service alone,
    // unless the document says the part is empty: then it is emptied.
    const bool nothingToAdd = (part == Part::Storages && presentCount(document.Storages) == 0) ||
                              (part == Part::Tenants && presentCount(document.Tenants) == 0);
    if (nothingToAdd && !SaysHeld(document, part)) return plan;
    if (!service) return NewPlain("an overwrite needs the service's configuration");
    auto [existing, err] = entriesOf(*service, part);
    if (err) return err;
    Phase deletes;
    deletes.failures = Failures::StopAtFirst;
    deletes.parallel = parallel;
    for (const auto& e : existing) deletes.steps.push_back(deletion(part, e.id, e.name));
    plan.phases.push_back(std::move(deletes));
  }
  Phase adds;
  adds.failures = addFailures;
  adds.parallel = parallel;
  adds.steps = additions(document, part);
  if (*t.plural != '\0') adds.note = text::Sprintf("Adding %d %s", adds.steps.size(), t.plural);
  // Storages and tenants with nothing to add send nothing at all.
  if (!adds.steps.empty() || part == Part::Destinations) plan.phases.push_back(std::move(adds));
  return plan;
}

Planner MakePlanner(const tarnclient::Client& client, const Config& document, Mode mode, const Config* service,
                    bool prune) {
  return [&client, &document, mode, service, prune](Part part) -> Result<PartPlan> {
    if (mode != Mode::Overwrite || !deletable(part)) return PlanPart(document, part, mode, service, prune);
    const bool nothingToAdd = (part == Part::Storages && presentCount(document.Storages) == 0) ||
                              (part == Part::Tenants && presentCount(document.Tenants) == 0);
    if (nothingToAdd && !SaysHeld(document, part)) return PartPlan{part, {}};
    const PartText& t = textOf(part);
    log::Logger log = client.Logger.Child(client.Logger.Topic(), t.scope);
    log.Debugf("Collecting existing %s", t.plural);
    Config existing;
    if (Err e = ReadPart(client, part, existing)) return e;
    size_t found = 0;
    if (part == Part::Destinations) found = existing.Destinations.size();
    if (part == Part::Storages) found = existing.Storages.size();
    if (part == Part::Tenants) found = existing.Tenants.size();
    log.Debugf("Found %d %s", found, t.plural);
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

namespace {

// The long parts shown with a progress line, as their announcement names them.
const char* progressLabel(Part part) {
  switch (part) {
    case Part::Destinations:
      return "Restoring the Notifier Destinations";
    case Part::Storages:
      return "Restoring the Storages";
    case Part::Tenants:
      return "Restoring the Tenants";
    default:
      return nullptr;
  }
}

}  // namespace

[[nodiscard]] Err Execute(const tarnclient::Client& client, const Config& document, PartSet parts,
                          const Planner& planner, RunCounts& counts, int jobs) {
  MultiError failures;
  // One pool for the run: a worker keeps its connection from part to part.
  sync::WorkerPool pool(jobs);
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    const PartText& t = textOf(part);
    if (stopStarting()) {
      counts.notAttempted += additions(document, part).size();
      continue;
    }
    switch (part) {
      case Part::Proxy:
        Verbose("Restoring the Proxy");
        break;
      case Part::Destinations:
        Verbose("Restoring %d Notifier Destinations", document.Destinations.size());
        break;
      case Part::Storages:
        Verbose("Restoring the Storages");
        break;
      case Part::Commander:
        Verbose("Restoring the Default Commander");
        break;
      case Part::Tenants:
        Verbose("Restoring the Tenants");
        break;
    }
    log::Logger log = *t.scope != '\0' ? client.Logger.Child(client.Logger.Topic(), t.scope) : client.Logger;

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
      counts.notAttempted += additions(document, part).size();
    }
    std::optional<Progress> progress;
    if (!perr) counts.unchanged += plan.unchanged;
    if (!perr && progressLabel(part) != nullptr) progress.emplace(progressLabel(part), plan.StepCount());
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
      if (part == Part::Storages) Error("Failed to update Storages to Quillon, error: %s", partErr);
      failures.Append(WrapMessage(t.failure, partErr));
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
