/*
 * Checks the list and single-value parts of a backup document, reporting each problem with its
 * JSON path into a shared DocumentChecker. ListCheck::Entry numbers every element and hands each
 * present object to the list's own object(). Each list check keeps its own map from identifier to
 * the first index that used it, so duplicates are found as entries stream past. CheckProxy and
 * CheckCommander check one member and return 1 when it is present.
 */
#include "cmd/document_check.h"

#include <algorithm>
#include <unordered_map>

#include "notifier/emitter.h"

namespace tarn::cmd {

namespace {

// UUIDs kept as their bytes: a list of any length is checked with a few
// dozen bytes per entry.
struct BytesHash {
  size_t operator()(const Uuid::Bytes& b) const {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, b.data(), 8);
    std::memcpy(&y, b.data() + 8, 8);
    // Multiplying the second half before the XOR scatters its bits, so that equal halves do not
    // cancel to zero.
    return static_cast<size_t>(x ^ (y * 0x9E3779B97F4A7C15ull));
  }
};
using UuidIndex = std::unordered_map<Uuid::Bytes, size_t, BytesHash>;

class Destinations final : public ListCheck {
 public:
  using ListCheck::ListCheck;

 private:
  void object(const json::Value& d, const std::string& path, size_t index) override {
    const json::Value type = d.Find("type");
    // A type that is not a string is reported as missing.
    const std::string typeText = type.IsString() ? type.AsString() : "";
    if (typeText.empty()) {
      c_.add(path + ".type", "missing destination type");
    } else if (std::find(known_.begin(), known_.end(), typeText) == known_.end()) {
      c_.add(path + ".type", text::Sprintf("unknown destination type %q", typeText));
    }
    const json::Value id = d.Find("id");
    // Keyed on the raw text, so ids that differ only in case are distinct; empty or non-string ids
    // are not checked.
    if (id.IsString() && !id.AsString().empty()) unique(ids_, id.AsString(), id.AsString(), path + ".id", index);
    // Member names are compared ignoring case, so "URL" is checked too.
    d.ForEachMember([&](const std::string& name, const json::Value& v) {
      if (json::EqualFold(name, "url")) c_.url(v, path + "." + name);
      return true;
    });
  }

  const std::vector<std::string> known_ = notifier::RegisteredTypes();
  std::unordered_map<std::string, size_t> ids_;
};

// A list whose entries are named by a UUID, which must be unique.
class UuidList : public ListCheck {
 public:
  using ListCheck::ListCheck;

 protected:
  // Checks the identifier of the entry `index`, at `path`.
  void checkID(const json::Value& entry, const std::string& path, size_t index) {
    const std::string id = c_.uuid(entry.Find("id"), path + ".id");
    // c_.uuid gave canonical text, so this parse succeeds; keying on bytes makes two spellings of
    // one UUID a duplicate.
    if (!id.empty()) unique(ids_, Uuid::Parse(id).value.bytes(), id, path + ".id", index);
  }

 private:
  UuidIndex ids_;
};

class Storages final : public UuidList {
 public:
  using UuidList::UuidList;

 private:
  void object(const json::Value& s, const std::string& path, size_t index) override {
    checkID(s, path, index);
    if (!s.Find("default").AsBool()) return;
    // The first default's path is kept so that each later one can name it.
    if (firstDefault_.empty()) {
      firstDefault_ = path + ".default";
    } else {
      c_.add(path + ".default", text::Sprintf("more than one default storage (first at %s)", firstDefault_));
    }
  }

  std::string firstDefault_;
};

class Tenants final : public UuidList {
 public:
  using UuidList::UuidList;

 private:
  void object(const json::Value& t, const std::string& path, size_t index) override {
    checkID(t, path, index);
    const json::Value commander = t.Find("commander");
    // Only the format of the commander id is checked, not whether it is unique.
    if (commander.IsObject()) c_.uuid(commander.Find("id"), path + ".commander.id");
  }
};

}  // namespace

void ListCheck::Entry(const json::Value& entry) {
  // The index advances before the null test, so nulls keep their position: in [null, {}] the
  // object is "[1]" and count() is 1.
  const size_t index = index_++;
  if (entry.IsNull()) return;
  ++count_;
  const std::string path = base_ + "[" + std::to_string(index) + "]";
  if (entry.IsObject()) {
    object(entry, path, index);
  } else {
    c_.add(path, "not an object");
  }
}

std::unique_ptr<ListCheck> DestinationsCheck(std::string path, DocumentChecker& c) {
  return std::make_unique<Destinations>(std::move(path), c);
}
std::unique_ptr<ListCheck> StoragesCheck(std::string path, DocumentChecker& c) {
  return std::make_unique<Storages>(std::move(path), c);
}
std::unique_ptr<ListCheck> TenantsCheck(std::string path, DocumentChecker& c) {
  return std::make_unique<Tenants>(std::move(path), c);
}

size_t CheckProxy(const json::Value& member, const std::string& path, DocumentChecker& c) {
  // An empty or non-string proxy counts as absent and holds no entry.
  if (!member.IsString() || member.AsString().empty()) return 0;
  c.url(member, path);
  return 1;
}

size_t CheckCommander(const json::Value& member, const std::string& path, DocumentChecker& c) {
  if (!member.IsObject()) return 0;
  c.uuid(member.Find("id"), path + ".id");
  return 1;
}

}  // namespace tarn::cmd
