#include "cmd/compare.h"

#include <map>
#include <set>

#include "core/json/reader.h"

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

}  // namespace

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

}  // namespace tarn::cmd
