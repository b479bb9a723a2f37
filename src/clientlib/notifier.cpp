#include <nlohmann/json.hpp>

#include "clientlib/client.h"
#include "core/json/reader.h"

namespace tarn::tarnclient {

Result<std::vector<notifier::EmitterPtr>> Client::GetNotifierDestinations() const {
  auto res = call("notifier/emitters", "GET", nullptr, Logger);
  if (res.err) return res.err;
  return notifier::UnmarshalEmitters(res.value.Data);
}

namespace {

// Whether two written destinations are the same but for their "id".
bool sameWithoutID(const std::string& a, const std::string& b) {
  auto x = nlohmann::json::parse(a, nullptr, false);
  auto y = nlohmann::json::parse(b, nullptr, false);
  if (!x.is_object() || !y.is_object()) return false;
  x.erase("id");
  y.erase("id");
  return x == y;
}

}  // namespace

Err Client::AddNotifierDestination(const notifier::EmitterPtr& destination) const {
  if (!destination) return errors::ArgumentMissing.With("destination");
  log::Logger log = Logger.Child(Logger.Topic(), "adddestination", {{"destination", destination->GetID()}});
  log.Debugf("Adding Destination");
  // Whether the service holds the destination as sent: matched by its id
  // when it has one, else (the service gives it one) by its written form
  // without the id.
  auto created = [this, destination]() -> Result<bool> {
    auto [mine, merr] = destination->MarshalJSON();
    if (merr) return merr;
    const std::string id = destination->GetID();
    auto [held, err] = GetNotifierDestinations();
    if (err) return err;
    for (const auto& d : held) {
      if (!d || (!id.empty() && d->GetID() != id)) continue;
      auto [theirs, terr] = d->MarshalJSON();
      if (terr) continue;
      if (id.empty() ? sameWithoutID(mine, theirs) : json::Same(mine, theirs)) return true;
    }
    return false;
  };
  return create("notifier/emitters", http::JSONPayload(*destination), created, log).err;
}

Err Client::DeleteNotifierDestination(std::string_view id) const {
  if (id.empty()) return nullptr;
  log::Logger log = Logger.Child(Logger.Topic(), "adddestination", {{"destination", std::string(id)}});
  log.Tracef("Deleting destination");
  return call(EntryPath("notifier/emitters", id), "DELETE", nullptr, log).err;
}

Err Client::SetNotifierDestinations(const std::vector<notifier::EmitterPtr>& destinations, bool overwrite) const {
  log::Logger log = Logger.Child(Logger.Topic(), "setdestinations");
  if (overwrite) {
    log.Debugf("Collecting existing destinations");
    auto existing = GetNotifierDestinations();
    if (existing.err) return existing.err;
    log.Debugf("Found %d destinations", existing.value.size());
    for (const auto& d : existing.value) {
      if (!d) continue;
      if (Err e = DeleteNotifierDestination(d->GetID())) return e;
    }
  }
  log.Debugf("Adding %d destinations", destinations.size());
  for (const auto& d : destinations) {
    if (Err e = AddNotifierDestination(d)) return e;
  }
  return nullptr;
}

}  // namespace tarn::tarnclient
