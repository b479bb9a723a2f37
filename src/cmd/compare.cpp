#include "cmd/compare.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>

#include "cmd/redact.h"
#include "core/errors/errors.h"
#include "core/fs/spool.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::cmd {

namespace {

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

// A 16-byte digest of an entry's written form.
using Digest = std::array<unsigned char, 16>;

Digest digestOf(std::string_view text) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return d;
}

uint64_t keyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// The four lengths that start a record of an EntrySpool.
constexpr size_t kRecordHead = 4 * sizeof(uint32_t);

// The fields of an entry in the order of its record.
template <typename E>
auto fieldsOf(E& e) {
  return std::array{&e.key, &e.id, &e.name, &e.json};
}

}  // namespace

Result<EntrySpool::Place> EntrySpool::Add(const Entry& e) {
  const auto fields = fieldsOf(e);
  uint64_t size = kRecordHead;
  for (const std::string* f : fields) size += f->size();
  if (size > UINT32_MAX) return NewPlain("an entry of the service too large to keep");
  record_.clear();
  for (const std::string* f : fields) {
    const auto n = static_cast<uint32_t>(f->size());
    record_.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  for (const std::string* f : fields) record_ += *f;
  const Place place{spool_.Size(), static_cast<uint32_t>(size)};
  if (Err err = spool_.Append(record_)) return err;
  return place;
}

Result<Entry> EntrySpool::Read(Place place) const {
  std::string record(place.size, '\0');
  if (Err err = spool_.ReadExactly(place.at, record.data(), record.size())) return err;
  uint32_t lengths[4];
  std::memcpy(lengths, record.data(), sizeof lengths);
  Entry e;
  size_t at = kRecordHead;
  const auto fields = fieldsOf(e);
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i]->assign(record, at, lengths[i]);
    at += lengths[i];
  }
  return e;
}

Result<Entry> EntrySpool::ReadNext(uint64_t& at) const {
  uint32_t lengths[4];
  if (Err err = spool_.ReadExactly(at, lengths, sizeof lengths)) return err;
  uint64_t size = kRecordHead;
  for (uint32_t n : lengths) size += n;
  auto [e, err] = Read({at, static_cast<uint32_t>(size)});
  if (err) return err;
  at += size;
  return e;
}

struct PartComparison::State {
  // What is kept of one entry of the service (40 bytes, no padding).
  struct Slot {
    uint64_t keyHash = 0;
    Digest digest{};
    uint64_t at = 0;     // where its record starts in the spool
    uint32_t size = 0;   // its record's length
    uint32_t index = 0;  // its position in the service's order
  };
  static_assert(sizeof(Slot) == 40);

  explicit State(uint64_t tableInMemory) : table(tableInMemory) {}

  // Places read at once when probing the table.
  static constexpr size_t kProbe = 16;

  Part part = Part::Proxy;
  EntrySpool spool;  // the service's entries
  fs::Spool log;     // their slots, in the service's order
  uint32_t count = 0;
  // The slots by key hash: open addressing with linear probing over at
  // least twice as many places as slots, so that slots of one hash follow
  // each other along the probe in the service's order.
  // In memory up to PartComparison::kTableInMemory by default (parts of
  // about 50,000 entries), beyond that in a temporary file.
  fs::Scratch table;
  uint64_t places = 0;
  // Which places hold a slot (a bit each, in memory): the table is written
  // without reading it, and a key it does not hold costs no read.
  std::vector<bool> occupied;
  bool indexed = false;
  std::vector<bool> matched;  // by position in the service's order
  PartDifferences out;

  Err add(const Entry& e) {
    if (indexed) return NewPlain("an entry of the service after those of the document");
    if (count >= UINT32_MAX / 2) return NewPlain("too many entries of the service to compare");
    auto [place, err] = spool.Add(e);
    if (err) return err;
    const Slot slot{keyHash(e.key), digestOf(e.json), place.at, place.size, count};
    if (Err err = log.Append(std::string_view(reinterpret_cast<const char*>(&slot), sizeof slot))) return err;
    ++count;
    return nullptr;
  }

  Err restart() {
    count = 0;
    if (Err err = log.Clear()) return err;
    return spool.Clear();
  }

  // Gives the slots in the service's order to `each`.
  Err forEachSlot(const std::function<Err(const Slot&)>& each) const {
    std::vector<Slot> piece(1024);
    for (uint32_t i = 0; i < count;) {
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(piece.size()), count - i);
      if (Err err = log.ReadExactly(uint64_t{i} * sizeof(Slot), piece.data(), n * sizeof(Slot))) return err;
      for (uint32_t k = 0; k < n; ++k) {
        if (Err err = each(piece[k])) return err;
      }
      i += n;
    }
    return nullptr;
  }

  // The entry of `slot` as the service gave it.
  Result<Entry> entryOf(const Slot& slot) const { return spool.Read({slot.at, slot.size}); }

  // Walks the table's places from the home place of `hash` until an empty
  // one, giving each slot on the way to `each` (false: stop).
  Err probe(uint64_t hash, const std::function<Result<bool>(const Slot&)>& each) const {
    Slot piece[kProbe];
    for (uint64_t p = hash & (places - 1);;) {
      size_t n = 0;  // the occupied places from p, up to the table's end
      while (n < kProbe && p + n < places && occupied[p + n]) ++n;
      if (n == 0) return nullptr;
      if (Err err = table.Read(p * sizeof(Slot), piece, n * sizeof(Slot))) return err;
      for (size_t k = 0; k < n; ++k) {
        auto [more, err] = each(piece[k]);
        if (err) return err;
        if (!more) return nullptr;
      }
      p = (p + n) & (places - 1);
    }
  }

  Err index() {
    indexed = true;
    matched.assign(count, false);
    places = std::bit_ceil(std::max<uint64_t>(16, uint64_t{count} * 2));
    occupied.assign(places, false);
    if (Err err = table.Reset(places * sizeof(Slot))) return err;
    return forEachSlot([this](const Slot& slot) -> Err {
      // The first empty place along the probe.
      uint64_t p = slot.keyHash & (places - 1);
      while (occupied[p]) p = (p + 1) & (places - 1);
      occupied[p] = true;
      return table.Write(p * sizeof(Slot), &slot, sizeof slot);
    });
  }

  // The first of the service's entries with the key of `e` (its written
  // form in `theirs` when it differs from that of `e`), and whether it is
  // the same; with `mark`, every entry with that key counts as matched.
  struct Match {
    bool found = false;
    bool same = false;
    std::string theirs;
  };
  Result<Match> match(const Entry& e, bool mark) {
    if (!indexed) {
      if (Err err = index()) return err;
    }
    Match m;
    const uint64_t h = keyHash(e.key);
    const Digest d = digestOf(e.json);
    Err err = probe(h, [&](const Slot& slot) -> Result<bool> {
      if (slot.keyHash != h) return true;
      if (m.found && !mark) return false;
      const bool sameForm = slot.digest == d;
      if (!sameForm) {
        auto [held, rerr] = entryOf(slot);
        if (rerr) return rerr;
        if (held.key != e.key) return true;
        if (!m.found) m.theirs = std::move(held.json);
      }
      if (!m.found) m.same = sameForm;
      m.found = true;
      if (mark) matched[slot.index] = true;
      return true;
    });
    if (err) return err;
    return m;
  }

  // What an entry of the document is: an addition, a change (with the
  // fields that differ), or the same (nothing).
  Result<std::optional<Difference>> judge(const Entry& e, bool mark) {
    // An entry without an identifier cannot be matched: the service gives
    // it one when it is added.
    if (e.key.empty()) return std::optional<Difference>(Difference{Difference::Kind::Add, e.id, e.name, {}});
    auto [m, err] = match(e, mark);
    if (err) return err;
    if (!m.found) return std::optional<Difference>(Difference{Difference::Kind::Add, e.id, e.name, {}});
    if (m.same) return std::optional<Difference>();
    std::vector<std::string> fields = fieldsThatDiffer(e.json, m.theirs);
    if (fields.empty()) return std::optional<Difference>();
    return std::optional<Difference>(Difference{Difference::Kind::Change, e.id, e.name, std::move(fields)});
  }

  Err compare(const Entry& e) {
    auto [d, err] = judge(e, true);
    if (err) return err;
    if (d) {
      out.differences.push_back(std::move(*d));
    } else {
      ++out.same;
    }
    return nullptr;
  }

  // What only the service holds, in its order.
  Err finish() {
    if (!indexed) matched.assign(count, false);
    return forEachSlot([this](const Slot& slot) -> Err {
      if (matched[slot.index]) return nullptr;
      auto [e, err] = entryOf(slot);
      if (err) return err;
      out.differences.push_back({Difference::Kind::Remove, std::move(e.id), std::move(e.name), {}});
      return nullptr;
    });
  }
};

PartComparison::PartComparison(Part part, uint64_t tableInMemory) : s_(std::make_unique<State>(tableInMemory)) {
  s_->part = part;
  s_->out.part = part;
}
PartComparison::PartComparison(PartComparison&&) noexcept = default;
PartComparison& PartComparison::operator=(PartComparison&&) noexcept = default;
PartComparison::~PartComparison() = default;

Err PartComparison::AddService(const Entry& e) {
  return s_->add(e);
}

Err PartComparison::RestartService() {
  return s_->restart();
}

Err PartComparison::AddDocument(const Entry& e) {
  return s_->compare(e);
}

Err PartComparison::Finish() {
  return s_->finish();
}

const PartDifferences& PartComparison::Differences() const {
  return s_->out;
}

Result<std::optional<Difference::Kind>> PartComparison::Judge(const Entry& e) {
  auto [d, err] = s_->judge(e, false);
  if (err) return err;
  return d ? std::optional<Difference::Kind>(d->kind) : std::nullopt;
}

namespace {

// Gives the document's entries of `part` to `c`; a failure to read them
// goes to `documentFailure` too.
Err compareDocument(const Config& document, Part part, PartComparison& c, Err& documentFailure) {
  Err own;
  Err err = ForEachEntry(document, part, [&](Entry&& e) {
    own = c.AddDocument(e);
    return own;
  });
  if (err && !own) documentFailure = err;
  return err;
}

}  // namespace

std::vector<PartDifferences> DifferencesOf(const Comparisons& compared) {
  std::vector<PartDifferences> out;
  for (const auto& [part, c] : compared) out.push_back(c->Differences());
  return out;
}

Result<Comparisons> CompareHeld(const Config& document, const Config& service, PartSet parts) {
  Comparisons out;
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    auto c = std::make_shared<PartComparison>(part);
    auto [theirs, err] = KindOf(part).entries(service);
    if (err) return err;
    for (const Entry& e : theirs) {
      if (Err aerr = c->AddService(e)) return aerr;
    }
    Err ignored;
    if (Err derr = compareDocument(document, part, *c, ignored)) return derr;
    if (Err ferr = c->Finish()) return ferr;
    out.emplace(part, std::move(c));
  }
  return out;
}

Result<std::vector<PartDifferences>> Compare(const Config& document, const Config& service, PartSet parts) {
  auto [compared, err] = CompareHeld(document, service, parts);
  if (err) return err;
  return DifferencesOf(compared);
}

Result<Comparisons> CompareWithService(const Config& document, const tarnclient::Client& client, PartSet parts,
                                       bool redacted, Err& documentFailure) {
  Comparisons out;
  for (Part part : kAllParts) {
    if (!parts.Has(part)) continue;
    const PartKind& kind = KindOf(part);
    auto shared = std::make_shared<PartComparison>(part);
    PartComparison& c = *shared;
    if (kind.stream != nullptr) {
      Err restartFailure;
      const EntrySink sink{
          .restart =
              [&] {
                if (!restartFailure) restartFailure = c.RestartService();
              },
          .entry = [&](const Entry& label, const SecretMembers& secrets,
                       const std::function<Err(json::Writer&)>& write) -> Err {
            if (restartFailure) return restartFailure;
            if (redacted) RedactSecrets(secrets);
            Entry e = label;
            json::Writer w(e.json);
            if (Err err = write(w)) return errors::JSONMarshal.Wrap(err);
            return c.AddService(e);
          },
      };
      if (Err err = kind.stream(client, sink)) return err;
      if (restartFailure) return restartFailure;
    } else {
      Config held;
      if (Err err = kind.read(client, held)) return err;
      // The service's secrets get the same placeholders as the document's.
      if (redacted) Redact(held);
      auto [theirs, err] = kind.entries(held);
      if (err) return err;
      for (const Entry& e : theirs) {
        if (Err aerr = c.AddService(e)) return aerr;
      }
    }
    if (Err err = compareDocument(document, part, c, documentFailure)) return err;
    if (Err ferr = c.Finish()) return ferr;
    out.emplace(part, std::move(shared));
  }
  return out;
}

}  // namespace tarn::cmd
