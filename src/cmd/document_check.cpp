#include "cmd/document_check.h"

#include <algorithm>

#include "notifier/emitter.h"

namespace tarn::cmd {

namespace {

// Checks the entry `i` of a list at `base`: an absent (null) entry is left
// out, an object goes to fn(entry, path) at its path ("$.tenants[3]"), an
// entry of another kind is a problem; `count` counts the present ones.
template <typename Fn>
void checkEntry(const json::Value& entry, size_t i, const std::string& base, DocumentChecker& c, size_t& count,
                const Fn& fn) {
  if (entry.IsNull()) return;
  ++count;
  const std::string path = base + "[" + std::to_string(i) + "]";
  if (entry.IsObject()) {
    fn(entry, path);
  } else {
    c.add(path, "not an object");
  }
}

// Calls checkEntry for each entry of a list member; a member that is not a
// list is a problem. Gives the number of entries, absent ones left out.
template <typename Fn>
size_t forEachEntry(const json::Value& list, const std::string& base, DocumentChecker& c, Fn fn) {
  if (!list.HasValue()) return 0;
  if (!list.IsArray()) {
    c.add(base, "not a list");
    return 0;
  }
  const std::vector<json::Value> elements = list.Elements();
  size_t count = 0;
  for (size_t i = 0; i < elements.size(); ++i) checkEntry(elements[i], i, base, c, count, fn);
  return count;
}

}  // namespace

size_t CheckProxy(const json::Value& member, const std::string& path, DocumentChecker& c) {
  if (!member.IsString() || member.AsString().empty()) return 0;
  c.url(member, path);
  return 1;
}

size_t CheckDestinations(const json::Value& list, const std::string& base, DocumentChecker& c) {
  const std::vector<std::string> known = notifier::RegisteredTypes();
  std::map<std::string, std::string> ids;
  return forEachEntry(list, base, c, [&](const json::Value& d, const std::string& path) {
    const json::Value type = d.Find("type");
    const std::string typeText = type.IsString() ? type.AsString() : "";
    if (typeText.empty()) {
      c.add(path + ".type", "missing destination type");
    } else if (std::find(known.begin(), known.end(), typeText) == known.end()) {
      c.add(path + ".type", text::Sprintf("unknown destination type %q", typeText));
    }
    const json::Value id = d.Find("id");
    if (id.IsString()) c.unique(ids, id.AsString(), path + ".id");
    d.ForEachMember([&](const std::string& name, const json::Value& v) {
      if (json::EqualFold(name, "url")) c.url(v, path + "." + name);
      return true;
    });
  });
}

size_t CheckStorages(const json::Value& list, const std::string& base, DocumentChecker& c) {
  std::map<std::string, std::string> ids;
  std::string firstDefault;
  return forEachEntry(list, base, c, [&](const json::Value& s, const std::string& path) {
    c.unique(ids, c.uuid(s.Find("id"), path + ".id"), path + ".id");
    if (!s.Find("default").AsBool()) return;
    if (firstDefault.empty()) {
      firstDefault = path + ".default";
    } else {
      c.add(path + ".default", text::Sprintf("more than one default storage (first at %s)", firstDefault));
    }
  });
}

void TenantsCheck::Entry(const json::Value& entry) {
  const size_t index = index_++;
  checkEntry(entry, index, base_, c_, count_, [this, index](const json::Value& t, const std::string& path) {
    const std::string id = c_.uuid(t.Find("id"), path + ".id");
    if (!id.empty()) {
      auto [it, fresh] = ids_.emplace(Uuid::Parse(id).value.bytes(), index);
      if (!fresh) {
        c_.add(path + ".id", text::Sprintf("duplicate identifier %s (first at %s[%d].id)", id, base_, it->second));
      }
    }
    const json::Value commander = t.Find("commander");
    if (commander.IsObject()) c_.uuid(commander.Find("id"), path + ".commander.id");
  });
}

size_t CheckTenants(const json::Value& list, const std::string& base, DocumentChecker& c) {
  if (!list.HasValue()) return 0;
  if (!list.IsArray()) {
    c.add(base, "not a list");
    return 0;
  }
  TenantsCheck check(base, c);
  list.ForEachElement([&check](const json::Value& e) {
    check.Entry(e);
    return true;
  });
  return check.count();
}

size_t CheckCommander(const json::Value& member, const std::string& path, DocumentChecker& c) {
  if (!member.IsObject()) return 0;
  c.uuid(member.Find("id"), path + ".id");
  return 1;
}

}  // namespace tarn::cmd
