/*
 * Builds the per-part table rows (proxy, destinations, storages, default commander, tenants) and
 * the helpers they share, and answers questions about parts by looking up a row through KindOf. A
 * list part keeps its records in two places: held in a vector of shared pointers, where null marks
 * an absent record, and deferred in a DeferredList that is read again from the stored document.
 * ListOf joins the two through member pointers into Config. Additions are StepSources whose `make`
 * builds one Step per call. A deferred source rewinds on index 0 and then advances its list's
 * cursor, so it must be called in order. A held source refers to the Config's vector. The
 * functions at the end parse --parts and --skip, trim a Config and count additions.
 */
#include "cmd/parts.h"

#include <algorithm>
#include <type_traits>

#include "clientlib/error.h"
#include "cmd/cli.h"
#include "cmd/document_check.h"
#include "cmd/document_stream.h"
#include "core/json/writer.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

// Labels a destination as its type followed by its topic, using notifier::kDefaultTopic when the
// topic is empty. For example, type "webhook" with topic "alerts" gives "webhook (topic alerts)".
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

template <typename T>
size_t presentCount(const std::vector<std::shared_ptr<T>>& list) {
  // Counts the non-null pointers; each present record adds 1 through the bool-to-integer
  // conversion.
  size_t n = 0;
  for (const auto& p : list) n += p != nullptr;
  return n;
}

// What names an entry of each list part: its key, identifier and name
// (its json left empty).
Entry labelOf(const notifier::Emitter& d) {
  // A destination's key and identifier are both its GetID value.
  return {d.GetID(), d.GetID(), destinationName(d), {}};
}
// A storage is keyed and identified by its ID's string form.
Entry labelOf(const storage::Storage& s) {
  return {s.ID.String(), s.ID.String(), s.Name, {}};
}
// A tenant is keyed and identified by its ID's string form.
Entry labelOf(const tarnclient::Tenant& t) {
  return {t.ID.String(), t.ID.String(), t.Name, {}};
}

// An entry of a list part with its written form.
template <typename T>
Result<Entry> entryOf(const T& record) {
  // Fills the label first, then the json member, so a failing MarshalJSON discards the whole
  // entry.
  Entry e = labelOf(record);
  if constexpr (std::is_same_v<T, tarnclient::Tenant>) {
    // A tenant's written form is its own (MarshalJSON), which can fail.
    auto [text, err] = record.MarshalJSON();
    // The tenant's marshal error is returned in place of the entry.
    if (err) return err;
    e.json = std::move(text);
  } else {
    e.json = written(record);
  }
  return e;
}

// The next present record of a list left in the document (absent ones
// skipped).
template <typename T>
Result<std::shared_ptr<T>> nextPresent(DeferredList<T>& list) {
  // Calls Next until it yields a non-null record or an error; null records are passed over within
  // this one call.
  for (;;) {
    auto [record, err] = list.Next();
    if (err) return err;
    if (record) return record;
  }
}

// The entries of a list part, absent ones left out.
template <typename T>
Result<std::vector<Entry>> listEntries(const std::vector<std::shared_ptr<T>>& list) {
  // Reserves room for every element, absent ones included, even though those are skipped. The
  // first entry that fails to build aborts the list, and the entries already built are dropped.
  std::vector<Entry> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    if (!r) continue;
    auto [e, err] = entryOf(*r);
    if (err) return err;
    out.push_back(std::move(e));
  }
  return out;
}

// What every list part does alike with its held records and those left in
// the document, by the two members of Config that keep them.
template <auto held, auto deferred>
struct ListOf {
  // Its elements, absent ones included.
  static size_t elements(const Config& c) {
    // Counts absent records too: the held vector's size plus the deferred list's `elements`.
    return (c.*held).size() + (c.*deferred != nullptr ? (c.*deferred)->elements : 0);
  }
  // True even when every held record is absent, or when a deferred list exists with no present
  // record.
  static bool holds(const Config& c) { return !(c.*held).empty() || c.*deferred != nullptr; }
  static size_t size(const Config& c) {
    // Counts only present records, unlike `elements`.
    return presentCount(c.*held) + (c.*deferred != nullptr ? (c.*deferred)->present : 0);
  }
  static void clear(Config& c) {
    (c.*held).clear();
    (c.*deferred).reset();
  }
  // Covers held records only; records left in the document go through deferredEntries.
  static Result<std::vector<Entry>> entries(const Config& c) { return listEntries(c.*held); }
  // Gives the entries left in the document to `each`, in order.
  static Err deferredEntries(const Config& c, const std::function<Err(Entry&&)>& each) {
    // A Config with no deferred list gives nothing and succeeds.
    const auto& list = c.*deferred;
    if (list == nullptr) return nullptr;
    // Rewinds so that each call starts from the first record, whatever an earlier reader left.
    list->Rewind();
    // Loops exactly `present` times, so trailing absent records are never read. The first error
    // from reading, from building an entry or from `each` stops the walk.
    for (size_t i = 0; i < list->present; ++i) {
      auto [record, err] = nextPresent(*list);
      if (err) return err;
      auto [e, eerr] = entryOf(*record);
      if (eerr) return eerr;
      if (Err cerr = each(std::move(e))) return cerr;
    }
    return nullptr;
  }
};
using DestinationList = ListOf<&Config::Destinations, &Config::DeferredDestinations>;
using StorageList = ListOf<&Config::Storages, &Config::DeferredStorages>;
using TenantList = ListOf<&Config::Tenants, &Config::DeferredTenants>;

// The entries of `list` whose identifiers are in `keys`.
template <typename T, typename Id>
std::vector<std::shared_ptr<T>> onlyKeys(const std::vector<std::shared_ptr<T>>& list, const std::set<std::string>& keys,
                                         Id id) {
  // Keeps the list's order and drops absent records; only the held vector is filtered.
  std::vector<std::shared_ptr<T>> out;
  for (const auto& r : list) {
    if (r && keys.contains(id(*r))) out.push_back(r);
  }
  return out;
}

// Reads a list with `get` into `into`, as the document's shared records.
template <typename T, typename Get>
Err readList(Get get, std::vector<std::shared_ptr<T>>& into) {
  // On error `into` is left untouched, because clearing happens only after a successful read.
  auto [list, err] = get();
  if (err) return err;
  // Replaces whatever the list held before.
  into.clear();
  for (auto& r : list) {
    // A client that already returns shared pointers has them moved in as they are; plain values
    // are each wrapped with make_shared.
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::shared_ptr<T>>) {
      into.push_back(std::move(r));
    } else {
      into.push_back(std::make_shared<T>(std::move(r)));
    }
  }
  return nullptr;
}

// The entry handler of a list part's stream: each record to `sink`.
template <typename T>
std::function<Err(T&)> toSink(const EntrySink& sink) {
  // Captures `sink` by reference, so the returned handler must not outlive it. Each caller uses
  // the handler within the same stream call.
  return [&sink](T& r) -> Err {
    // Pointer-like records, such as the destination pointer, are reached through `->`; records
    // passed by value are used directly.
    if constexpr (requires { r->Secrets(); }) {
      return sink.entry(labelOf(*r), r->Secrets(), [&r](json::Writer& w) -> Err {
        r->WriteJSON(w);
        return nullptr;
      });
    } else {
      return sink.entry(labelOf(r), r.Secrets(), [&r](json::Writer& w) -> Err {
        // A WriteJSON that returns void counts as success; otherwise its error is handed back to
        // the sink.
        if constexpr (std::is_same_v<decltype(r.WriteJSON(w)), void>) {
          r.WriteJSON(w);
          return nullptr;
        } else {
          return r.WriteJSON(w);
        }
      });
    }
  };
}

// The step that adds a record that carries its identifier in ID, with
// `add` (a member of the client) below `collection`.
template <typename T>
Step addStep(std::shared_ptr<T> r, std::string_view collection, Err (tarnclient::Client::*add)(const T*) const) {
  // Copies the name and identifier before `r` is moved into the closure, which then owns the
  // record for as long as the step lives.
  std::string name = r->Name;
  std::string id = r->ID.String();
  return {{{"POST", std::string(collection)}},
          std::move(name),
          std::move(id),
          [r = std::move(r), add](const tarnclient::Client& client) { return (client.*add)(r.get()); }};
}

// The additions of a held list, one step per record made by `step` as a
// phase reaches it; absent records are left out unless `absentToo`.
template <typename T, typename MakeStep>
StepSource listAdditions(const std::vector<std::shared_ptr<T>>& list, bool absentToo, MakeStep step) {
  // The positions of the records that get a step, when some do not.
  std::shared_ptr<std::vector<size_t>> at;
  // By default step i is list[i].
  size_t count = list.size();
  // The index map is built only when absent records exist and must be skipped. For example, [A,
  // null, B] gives at = {0, 2} and count 2, so make(1) builds B's step.
  if (!absentToo && std::find(list.begin(), list.end(), nullptr) != list.end()) {
    at = std::make_shared<std::vector<size_t>>();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]) at->push_back(i);
    }
    count = at->size();
  }
  // Captures `list` by reference, so the vector must outlive the source; `at` is shared by every
  // copy of `make`.
  return {count, 0, [&list, at, step](size_t i) { return step(list[at ? (*at)[i] : i]); }};
}

// The additions of a list left in the document, one step per record made
// by `step` (adding below `collection`) as it is read again; absent
// records are left out unless `absentToo` (then `step` gets null for
// them). With `judge`, only the records it keeps, as it says (absent ones
// are never kept).
template <typename T, typename MakeStep>
StepSource deferredAdditions(const std::shared_ptr<DeferredList<T>>& list, std::string_view collection, bool absentToo,
                             const EntryJudge* judge, MakeStep step) {
  // Without a deferred list the source is empty: count 0 and no `make`.
  if (list == nullptr) return {};
  // Absent records are never sent when a judge decides, because the judge needs an entry built
  // from the record.
  absentToo = absentToo && judge == nullptr;
  // Copies the judge's function out of the EntryJudge, so that object need only live through this
  // call; its count is read below.
  auto make = [list, collection, absentToo, judge = judge != nullptr ? judge->judge : nullptr, step](size_t i) -> Step {
    // A record that cannot be read again fails its step.
    auto failed = [collection](const Err& err) -> Step {
      // The failed step has no name or identifier; its `run` returns the read error and `failure`
      // records it.
      Step step{{{"POST", std::string(collection)}}, "", "", [err](const tarnclient::Client&) { return err; }};
      step.failure = err;
      return step;
    };
    // Index 0 rewinds. Later indices continue from the cursor the previous call left, which is why
    // `make` must go 0, 1, 2 in order.
    if (i == 0) list->Rewind();
    for (;;) {
      // With absentToo, raw Next passes null records to `step`; otherwise they are skipped.
      auto [record, err] = absentToo ? list->Next() : nextPresent(*list);
      if (err) return failed(err);
      // Without a judge every record becomes an addition.
      std::optional<StepKind> kind = StepKind::Add;
      if (judge) {
        // The record is non-null here, because absentToo is false whenever a judge is present.
        auto [e, eerr] = entryOf(*record);
        if (eerr) return failed(eerr);
        auto [verdict, jerr] = judge(e);
        if (jerr) return failed(jerr);
        kind = verdict;
      }
      // A record the judge leaves out is skipped within the same call, so step i is the i-th kept
      // record. The source's count therefore comes from the judge's count.
      if (!kind) continue;
      Step made = step(std::move(record));
      // The verdict, Add or Replace, overrides the step's default kind.
      made.kind = *kind;
      return made;
    }
  };
  // For example, a deferred list of 5 elements with 4 present gives destinations 5 steps
  // (absentToo) and storages 4, unless a judge sets the count.
  const size_t count = judge != nullptr ? judge->count : absentToo ? list->elements : list->present;
  return {count, 0, std::move(make)};
}

// The additions of the records of `list` that carry their identifier in
// ID, with `add` below `collection`.
template <typename T>
StepSource addSteps(const std::vector<std::shared_ptr<T>>& list, std::string_view collection,
                    Err (tarnclient::Client::*add)(const T*) const) {
  // Absent records are left out (absentToo false), since addStep dereferences its record.
  return listAdditions(list, false,
                       [collection, add](const std::shared_ptr<T>& r) { return addStep(r, collection, add); });
}

// The same for the records left in the document.
template <typename T>
StepSource deferredAddSteps(const std::shared_ptr<DeferredList<T>>& list, std::string_view collection,
                            Err (tarnclient::Client::*add)(const T*) const, const EntryJudge* judge) {
  // Passes absentToo as false, for the same reason.
  return deferredAdditions(list, collection, false, judge,
                           [collection, add](std::shared_ptr<T> r) { return addStep(std::move(r), collection, add); });
}

// A single slot's addition.
StepSource oneStep(std::function<Step()> make) {
  // The index is ignored: a single slot always has exactly one step.
  return {1, 0, [make = std::move(make)](size_t) { return make(); }};
}

// A deletion step of the entry `id` below `collection`.
Step deletion(std::string_view collection, const std::string& id, const std::string& name,
              std::function<Err(const tarnclient::Client&)> run) {
  // The single request is a DELETE on the entry's own path, built by EntryPath from the collection
  // and id.
  Step step{{{"DELETE", tarnclient::EntryPath(collection, id)}}, name, id, std::move(run)};
  step.kind = StepKind::Delete;
  return step;
}

// The step that adds a destination; an absent one is still sent to the
// client, which refuses it.
Step destinationStep(const notifier::EmitterPtr& d) {
  // A null destination still yields a step, with an empty name and id, and its `run` passes the
  // null pointer on to the client.
  return Step{{{"POST", "notifier/emitters"}},
              d ? destinationName(*d) : "",
              d ? d->GetID() : "",
              [d](const tarnclient::Client& client) { return client.AddNotifierDestination(d); }};
}

// The proxy is a single slot with no deletion, so it is only ever set, never deleted; it can also
// be read from the legacy client.
const PartKind kProxy{
    .part = Part::Proxy,
    .name = "proxy",
    .failure = "Failed to restore proxy",
    .readerName = "proxy",
    .retrieving = "Retrieving the Proxy",
    .readFailed = "Failed to retrieve proxy from Quillon, error: %s",
    .slotKey = "proxy",
    .announcement = [](const Config&) { return std::string("Restoring the Proxy"); },
    .holds = [](const Config& c) { return !c.Proxy.empty(); },
    .size = [](const Config& c) -> size_t { return c.Proxy.empty() ? 0 : 1; },
    .clear = [](Config& c) { c.Proxy.clear(); },
    .entries = [](const Config& c) -> Result<std::vector<Entry>> {
      std::vector<Entry> out;
      if (!c.Proxy.empty()) {
        std::string text;
        json::Writer w(text);
        w.String(c.Proxy);
        // The entry's json is the proxy written as a JSON string; its identifier stays empty and
        // its key matches slotKey.
        out.push_back({"proxy", "", "proxy", std::move(text)});
      }
      return out;
    },
    .only =
        [](const Config& doc, const std::set<std::string>& keys) {
          Config out;
          // The proxy is copied only when the "proxy" key is selected; every other part of `out`
          // stays empty.
          if (keys.contains("proxy")) out.Proxy = doc.Proxy;
          return out;
        },
    .additions = [](const Config& c) -> StepSource {
      if (c.Proxy.empty()) return {};
      // Captures the proxy string by value, so the step does not refer to the Config.
      return oneStep([proxy = c.Proxy] {
        return Step{{{"POST", "proxy"}}, "proxy", "", [proxy](const tarnclient::Client& client) {
                      return client.SetProxy(proxy);
                    }};
      });
    },
    .deletion = nullptr,
    .read = [](const tarnclient::Client& client, Config& into) -> Err {
      // A failed read leaves into.Proxy unchanged.
      auto [proxy, err] = client.GetProxy();
      if (err) return err;
      into.Proxy = std::move(proxy);
      return nullptr;
    },
    .readLegacy = [](const braelclient::Client& client, Config& into) -> Err {
      auto [proxy, err] = client.GetProxy();
      if (err) return err;
      into.Proxy = std::move(proxy);
      return nullptr;
    },
    .documentKey = "proxy",
    .check = CheckProxy,
};

// Destinations run one after another and stop at the first failure (the defaults). Their additions
// phase runs even when the document holds none, because emptyLeavesService is not set.
const PartKind kDestinations{
    .part = Part::Destinations,
    .name = "destinations",
    .failure = "Failed to restore Notifier Destinations",
    .scope = "setdestinations",
    .plural = "destinations",
    .readerName = "notifier destinations",
    .retrieving = "Retrieving the Notifier Destinations",
    .readFailed = "Failed to retrieve Notifier Destinations from Quillon, error: %s",
    .progress = "Restoring the Notifier Destinations",
    .deletable = true,
    .announcement =
        [](const Config& c) {
          // Counts elements including absent ones, matching AdditionCount, since those additions
          // are still sent.
          return text::Sprintf("Restoring %d Notifier Destinations", DestinationList::elements(c));
        },
    .holds = DestinationList::holds,
    .size = DestinationList::size,
    .clear = DestinationList::clear,
    .entries = DestinationList::entries,
    .deferredEntries = DestinationList::deferredEntries,
    .only =
        [](const Config& doc, const std::set<std::string>& keys) {
          Config out;
          // Only held destinations are filtered; a deferred list is not carried into `out`.
          out.Destinations = onlyKeys(doc.Destinations, keys, [](const notifier::Emitter& d) { return d.GetID(); });
          return out;
        },
    .additions =
        [](const Config& c) {
          // An absent entry is still sent to the client, which refuses it.
          return listAdditions(c.Destinations, true, destinationStep);
        },
    .deferredAdditions = [](const Config& c, const EntryJudge* judge) -> StepSource {
      // absentToo is true, but deferredAdditions turns it off when a judge is given.
      return deferredAdditions(c.DeferredDestinations, "notifier/emitters", true, judge, destinationStep);
    },
    .deletion =
        [](const std::string& id, const std::string& name) {
          // Deletes by the identifier string as given.
          return deletion("notifier/emitters", id, name,
                          [id](const tarnclient::Client& client) { return client.DeleteNotifierDestination(id); });
        },
    .read = [](const tarnclient::Client& client,
               Config& into) { return readList([&] { return client.GetNotifierDestinations(); }, into.Destinations); },
    .stream = [](const tarnclient::Client& client, const EntrySink& sink) -> Err {
      // The const pointer type selects toSink's `->` branch.
      const auto each = toSink<const notifier::EmitterPtr>(sink);
      // Passes the sink's restart so the stream can discard entries already given when the answer
      // is read again.
      return client.StreamNotifierDestinations(each, sink.restart);
    },
    .readLegacy =
        [](const braelclient::Client& client, Config& into) {
          return readList([&] { return client.GetNotifierDestinations(); }, into.Destinations);
        },
    .documentKey = "destinations",
    .listCheck = DestinationsCheck,
};

// Storages are pushed side by side, gather every addition failure, and leave the service alone
// when the document has nothing to add.
const PartKind kStorages{
    .part = Part::Storages,
    .name = "storages",
    .failure = "Failed to restore Storages",
    .scope = "setstorages",
    .plural = "storages",
    .failureLine = "Failed to update Storages to Quillon, error: ",
    .readerName = "storages",
    .retrieving = "Retrieving the Storages",
    .readFailed = "Failed to retrieve Storages from Quillon, error: %s",
    .progress = "Restoring the Storages",
    .deletable = true,
    .parallel = true,
    .addFailures = Failures::Gather,
    .emptyLeavesService = true,
    .announcement = [](const Config&) { return std::string("Restoring the Storages"); },
    .holds = StorageList::holds,
    .size = StorageList::size,
    .clear = StorageList::clear,
    .entries = StorageList::entries,
    .deferredEntries = StorageList::deferredEntries,
    .only =
        [](const Config& doc, const std::set<std::string>& keys) {
          Config out;
          // Matched by the ID's string form, the same key labelOf gives.
          out.Storages = onlyKeys(doc.Storages, keys, [](const storage::Storage& s) { return s.ID.String(); });
          return out;
        },
    .additions = [](const Config& c) { return addSteps(c.Storages, "storages", &tarnclient::Client::AddStorage); },
    .deferredAdditions =
        [](const Config& c, const EntryJudge* judge) {
          // Passes the judge through; absent deferred storages are never sent.
          return deferredAddSteps(c.DeferredStorages, "storages", &tarnclient::Client::AddStorage, judge);
        },
    .deletion =
        [](const std::string& id, const std::string& name) {
          // The id is parsed when the step runs, so a malformed id fails that step rather than the
          // building of the plan.
          return deletion("storages", id, name, [id](const tarnclient::Client& client) -> Err {
            auto [uuid, err] = Uuid::Parse(id);
            if (err) return err;
            return client.DeleteStorage(uuid);
          });
        },
    .read = [](const tarnclient::Client& client,
               Config& into) { return readList([&] { return client.GetStorages(); }, into.Storages); },
    .stream = [](const tarnclient::Client& client,
                 const EntrySink& sink) { return client.StreamStorages(toSink<storage::Storage>(sink), sink.restart); },
    .readLegacy = [](const braelclient::Client& client,
                     Config& into) { return readList([&] { return client.GetStorages(); }, into.Storages); },
    .documentKey = "storages",
    .listCheck = StoragesCheck,
};

// A single slot with no deletion and no legacy reader; its entry carries the commander's ID as its
// identifier.
const PartKind kCommander{
    .part = Part::Commander,
    .name = "commander",
    .failure = "Failed to restore Default Commander",
    .readerName = "default commander",
    .retrieving = "Retrieving the Default Commander",
    .readFailed = "Failed to retrieve Default Commander from Quillon, error: %s",
    .slotKey = "commander",
    .announcement = [](const Config&) { return std::string("Restoring the Default Commander"); },
    .holds = [](const Config& c) { return c.Commander.has_value(); },
    .size = [](const Config& c) -> size_t { return c.Commander ? 1 : 0; },
    .clear = [](Config& c) { c.Commander.reset(); },
    .entries = [](const Config& c) -> Result<std::vector<Entry>> {
      std::vector<Entry> out;
      // The key is "commander", and json is the commander's own written form.
      if (c.Commander)
        out.push_back({"commander", c.Commander->ID.String(), "default commander", written(*c.Commander)});
      return out;
    },
    .only =
        [](const Config& doc, const std::set<std::string>& keys) {
          Config out;
          // Copies the commander only when the "commander" key is selected.
          if (keys.contains("commander")) out.Commander = doc.Commander;
          return out;
        },
    .additions = [](const Config& c) -> StepSource {
      // No commander means an empty source, so no step is made.
      if (!c.Commander) return {};
      // Copies the commander into a shared pointer so the step stays valid apart from the Config.
      return oneStep([commander = std::make_shared<tarnclient::Commander>(*c.Commander)] {
        return Step{
            {{"POST", "commander"}},
            "default commander",
            commander->ID.String(),
            [commander](const tarnclient::Client& client) { return client.SetDefaultCommander(commander.get()); }};
      });
    },
    .deletion = nullptr,
    .read = [](const tarnclient::Client& client, Config& into) -> Err {
      // Any error other than NotFound is returned, and `into` is left unchanged.
      auto [commander, err] = client.GetDefaultCommander();
      // A service without a default commander answers "not found".
      if (err && !Is(err, errors::NotFound)) return err;
      // On NotFound the commander becomes empty and the read succeeds.
      into.Commander = err ? std::nullopt : std::move(commander);
      return nullptr;
    },
    .readLegacy = nullptr,
    .documentKey = "defaultCommander",
    .check = CheckCommander,
};

// Tenants behave as storages do for parallel pushes, gathered failures and empty documents.
const PartKind kTenants{
    .part = Part::Tenants,
    .name = "tenants",
    .failure = "Failed to restore Tenants",
    .scope = "settenants",
    .plural = "tenants",
    .readerName = "tenants",
    .retrieving = "Retrieving the Tenants",
    .readFailed = "Failed to retrieve Tenants from Quillon, error: %s",
    .progress = "Restoring the Tenants",
    .deletable = true,
    .parallel = true,
    .addFailures = Failures::Gather,
    .emptyLeavesService = true,
    .announcement = [](const Config&) { return std::string("Restoring the Tenants"); },
    .holds = TenantList::holds,
    .size = TenantList::size,
    .clear = TenantList::clear,
    .entries = TenantList::entries,
    .deferredEntries = TenantList::deferredEntries,
    .only =
        [](const Config& doc, const std::set<std::string>& keys) {
          Config out;
          // Matched by the ID's string form.
          out.Tenants = onlyKeys(doc.Tenants, keys, [](const tarnclient::Tenant& t) { return t.ID.String(); });
          return out;
        },
    .additions = [](const Config& c) { return addSteps(c.Tenants, "tenants", &tarnclient::Client::AddTenant); },
    .deferredAdditions =
        [](const Config& c, const EntryJudge* judge) {
          // Passes the judge through; absent deferred tenants are never sent.
          return deferredAddSteps(c.DeferredTenants, "tenants", &tarnclient::Client::AddTenant, judge);
        },
    .deletion =
        [](const std::string& id, const std::string& name) {
          // Unlike storages, the id is passed as a string without parsing.
          return deletion("tenants", id, name,
                          [id](const tarnclient::Client& client) { return client.DeleteTenant(id); });
        },
    .read = [](const tarnclient::Client& client,
               Config& into) { return readList([&] { return client.GetTenants(); }, into.Tenants); },
    .stream =
        [](const tarnclient::Client& client, const EntrySink& sink) {
          // Tenants are given to the sink by value, so toSink's direct branch is used.
          return client.StreamTenants(toSink<tarnclient::Tenant>(sink), sink.restart);
        },
    .readLegacy = [](const braelclient::Client& client,
                     Config& into) { return readList([&] { return client.GetTenants(); }, into.Tenants); },
    .documentKey = "tenants",
    .listCheck = TenantsCheck,
};

}  // namespace

// Calls `make` for 0 through count-1 in order, which is the order deferred sources need; every
// step is then held at once.
std::vector<Step> AllSteps(const StepSource& source) {
  std::vector<Step> steps;
  steps.reserve(source.count);
  for (size_t i = 0; i < source.count; ++i) steps.push_back(source.make(i));
  return steps;
}

// The array's order must match the enumerators of Part, because the enum value is used as the
// index; nothing checks the range.
const PartKind& KindOf(Part part) {
  static const PartKind* const kinds[] = {&kProxy, &kDestinations, &kStorages, &kCommander, &kTenants};
  return *kinds[static_cast<size_t>(part)];
}

// Builds every held entry before giving any of them to `each`, so an entry that fails to build
// stops the call before `each` sees anything.
Err ForEachEntry(const Config& config, Part part, const std::function<Err(Entry&&)>& each) {
  const PartKind& kind = KindOf(part);
  auto [held, err] = kind.entries(config);
  if (err) return err;
  for (Entry& e : held) {
    if (Err eerr = each(std::move(e))) return eerr;
  }
  // Single slots have no deferredEntries, so only their held entry is given.
  return kind.deferredEntries != nullptr ? kind.deferredEntries(config, each) : nullptr;
}

std::string_view PartName(Part part) {
  // Returns the row's `name`, the spelling that ParseParts matches.
  return KindOf(part).name;
}

Result<PartSet> ParseParts(std::string_view parts, std::string_view skip) {
  // Adds each name in `list` to `out`. A repeated name only sets the same bit again.
  auto parse = [](std::string_view list, std::string_view option, PartSet& out) -> Err {
    const auto words = cli::ListItems(list);
    // An option whose list yields no items is an error, reported with the option's spelling.
    if (words.empty()) return NewPlain(text::Sprintf("%s names no part", option));
    for (std::string_view word : words) {
      // Matches each word against the name of every known part, in table order.
      const auto* p = std::find_if(kAllParts.begin(), kAllParts.end(), [&](Part q) { return word == PartName(q); });
      if (p == kAllParts.end()) {
        return NewPlain(text::Sprintf(
            "unknown part %q in %s (known: proxy, destinations, storages, tenants, commander)", word, option));
      }
      out.Add(*p);
    }
    return nullptr;
  };
  // With --parts empty every part starts selected; otherwise the selection starts empty and holds
  // only what is listed.
  PartSet selected = PartSet::All();
  if (!parts.empty()) {
    selected = PartSet();
    if (Err e = parse(parts, "--parts", selected)) return e;
  }
  // --skip is parsed into its own set, so a skipped name that was never selected is harmless.
  PartSet skipped;
  if (!skip.empty()) {
    if (Err e = parse(skip, "--skip", skipped)) return e;
  }
  bool any = false;
  for (Part p : kAllParts) {
    // For example, --skip storages with no --parts leaves proxy, destinations, commander and
    // tenants.
    if (skipped.Has(p)) selected.Remove(p);
    any = any || selected.Has(p);
  }
  // For example, --parts proxy with --skip proxy removes the only part and fails with the message
  // that names both options.
  if (!any) {
    return NewPlain(parts.empty() ? text::Sprintf("--skip %s leaves no part to work on", skip)
                                  : text::Sprintf("--parts %s and --skip %s leave no part to work on", parts, skip));
  }
  return selected;
}

void KeepParts(Config& config, PartSet parts) {
  // Clears each part that is not selected, both its held records and any list left in the
  // document.
  for (Part p : kAllParts) {
    if (!parts.Has(p)) KindOf(p).clear(config);
  }
}

bool HoldsPart(const Config& c, Part part) {
  // Defers to the row's `holds`, for which absent list records count.
  return KindOf(part).holds(c);
}

size_t AdditionCount(const Config& c, Part part) {
  // Destinations count absent records, because those are still sent. For example, three held
  // destinations with one null gives 3, while three storages with one null gives 2.
  return part == Part::Destinations ? DestinationList::elements(c) : KindOf(part).size(c);
}

bool SaysHeld(const Config& c, Part part) {
  // Compares the part's name with the document's own "parts" list; an empty list answers false for
  // every part.
  return std::find(c.Parts.begin(), c.Parts.end(), PartName(part)) != c.Parts.end();
}

}  // namespace tarn::cmd
