#include "cmd/document_check.h"

#include <algorithm>

#include "notifier/emitter.h"

namespace tarn::cmd {

namespace {

std::string at(const std::string& base, size_t i) {
  return base + "[" + std::to_string(i) + "]";
}

// The elements of a list member; a member of another kind is a problem.
std::vector<json::Value> listOf(const json::Value& v, const std::string& path, DocumentChecker& c) {
  if (!v.HasValue()) return {};
  if (!v.IsArray()) {
    c.add(path, "not a list");
    return {};
  }
  return v.Elements();
}

}  // namespace

size_t CheckProxy(const json::Value& member, const std::string& path, DocumentChecker& c) {
  if (!member.IsString() || member.AsString().empty()) return 0;
  c.url(member, path);
  return 1;
}

size_t CheckDestinations(const json::Value& list, const std::string& base, DocumentChecker& c) {
  size_t count = 0;
  const std::vector<std::string> known = notifier::RegisteredTypes();
  std::map<std::string, std::string> ids;
  const auto elements = listOf(list, base, c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& d = elements[i];
    const std::string path = at(base, i);
    if (d.IsNull()) continue;
    ++count;
    if (!d.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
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
  }
  return count;
}

size_t CheckStorages(const json::Value& list, const std::string& base, DocumentChecker& c) {
  size_t count = 0;
  std::map<std::string, std::string> ids;
  std::string firstDefault;
  const auto elements = listOf(list, base, c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& s = elements[i];
    const std::string path = at(base, i);
    if (s.IsNull()) continue;
    ++count;
    if (!s.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
    c.unique(ids, c.uuid(s.Find("id"), path + ".id"), path + ".id");
    if (s.Find("default").AsBool()) {
      if (firstDefault.empty()) {
        firstDefault = path + ".default";
      } else {
        c.add(path + ".default", text::Sprintf("more than one default storage (first at %s)", firstDefault));
      }
    }
  }
  return count;
}

size_t CheckTenants(const json::Value& list, const std::string& base, DocumentChecker& c) {
  size_t count = 0;
  std::map<std::string, std::string> ids;
  const auto elements = listOf(list, base, c);
  for (size_t i = 0; i < elements.size(); ++i) {
    const json::Value& t = elements[i];
    const std::string path = at(base, i);
    if (t.IsNull()) continue;
    ++count;
    if (!t.IsObject()) {
      c.add(path, "not an object");
      continue;
    }
    c.unique(ids, c.uuid(t.Find("id"), path + ".id"), path + ".id");
    const json::Value commander = t.Find("commander");
    if (commander.IsObject()) c.uuid(commander.Find("id"), path + ".commander.id");
  }
  return count;
}

size_t CheckCommander(const json::Value& member, const std::string& path, DocumentChecker& c) {
  if (!member.IsObject()) return 0;
  c.uuid(member.Find("id"), path + ".id");
  return 1;
}

}  // namespace tarn::cmd
