#include "cmd/compare.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// A record of the spool: the four lengths, then the key, the identifier,
// the name and the written form.
constexpr size_t kRecordHead = 4 * sizeof(uint32_t);

void putLength(std::string& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

struct PartComparison::State {
  // What memory keeps of one entry of the service.
  struct Slot {
    uint64_t keyHash = 0;
    Digest digest{};
    uint64_t at = 0;    // where its record starts in the spool
    uint32_t size = 0;  // its record's length
    bool matched = false;
  };

  Part part = Part::Proxy;
  fs::Spool spool;
  std::vector<Slot> slots;  // in the service's order
  // The slots' positions by key hash (then position), made at the first
  // entry of the document.
  std::vector<uint32_t> byKey;
  bool indexed = false;
  PartDifferences out;
  std::string record;  // a record being written or read back

  Err add(const Entry& e) {
    if (indexed) return NewPlain("an entry of the service after those of the document");
    if (e.key.size() + e.id.size() + e.name.size() + e.json.size() > UINT32_MAX - kRecordHead ||
        slots.size() >= UINT32_MAX) {
      return NewPlain("an entry of the service too large to compare");
    }
    record.clear();
    for (const std::string* f : {&e.key, &e.id, &e.name, &e.json}) putLength(record, f->size());
    record += e.key;
    record += e.id;
    record += e.name;
    record += e.json;
    Slot slot{keyHash(e.key), digestOf(e.json), spool.Size(), static_cast<uint32_t>(record.size()), false};
    if (Err err = spool.Append(record)) return err;
    slots.push_back(slot);
    return nullptr;
  }

  // The entry of `slot` as the service gave it.
  Result<Entry> entryOf(const Slot& slot) {
    record.resize(slot.size);
    for (size_t got = 0; got < slot.size;) {
      auto [n, err] = spool.ReadAt(slot.at + got, record.data() + got, slot.size - got);
      if (err) return err;
      if (n == 0) return NewPlain("the spool of the service's entries ends early");
      got += n;
    }
    uint32_t lengths[4];
    std::memcpy(lengths, record.data(), sizeof lengths);
    Entry e;
    size_t at = kRecordHead;
    for (int i = 0; i < 4; ++i) {
      std::string& f = i == 0 ? e.key : i == 1 ? e.id : i == 2 ? e.name : e.json;
      f.assign(record, at, lengths[i]);
      at += lengths[i];
    }
    return e;
  }

  void index() {
    indexed = true;
    byKey.resize(slots.size());
    for (uint32_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
    std::sort(byKey.begin(), byKey.end(), [this](uint32_t a, uint32_t b) {
      return slots[a].keyHash != slots[b].keyHash ? slots[a].keyHash < slots[b].keyHash : a < b;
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
    if (!indexed) index();
    Match m;
    const uint64_t h = keyHash(e.key);
    const Digest d = digestOf(e.json);
    auto first = std::lower_bound(byKey.begin(), byKey.end(), h,
                                  [this](uint32_t pos, uint64_t v) { return slots[pos].keyHash < v; });
    for (auto it = first; it != byKey.end() && slots[*it].keyHash == h; ++it) {
      Slot& slot = slots[*it];
      const bool sameForm = slot.digest == d;
      if (m.found && !mark) break;
      if (!sameForm) {
        auto [held, err] = entryOf(slot);
        if (err) return err;
        if (held.key != e.key) continue;
        if (!m.found) m.theirs = std::move(held.json);
      }
      if (!m.found) m.same = sameForm;
      m.found = true;
      if (mark) slot.matched = true;
    }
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
};

PartComparison::PartComparison(Part part) : s_(std::make_unique<State>()) {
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
  s_->slots.clear();
  return s_->spool.Clear();
}

Err PartComparison::AddDocument(const Entry& e) {
  return s_->compare(e);
}

Err PartComparison::Finish() {
  for (const auto& slot : s_->slots) {
    if (slot.matched) continue;
    auto [e, err] = s_->entryOf(slot);
    if (err) return err;
    s_->out.differences.push_back({Difference::Kind::Remove, std::move(e.id), std::move(e.name), {}});
  }
  return nullptr;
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

}  // namespace tarn::cmd
