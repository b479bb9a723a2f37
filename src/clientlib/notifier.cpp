#include "clientlib/client.h"

namespace tarn::tarnclient {

Result<std::vector<notifier::EmitterPtr>> Client::GetNotifierDestinations() const {
  auto res = call("notifier/emitters", "GET", nullptr, Logger);
  if (res.err) return res.err;
  return notifier::UnmarshalEmitters(res.value.Data);
}

Err Client::AddNotifierDestination(const notifier::EmitterPtr& destination) const {
  if (!destination) return errors::ArgumentMissing.With("destination");
  log::Logger log = Logger.Child(Logger.Topic(), "adddestination", {{"destination", destination->GetID()}});
  log.Debugf("Adding Destination");
  return call("notifier/emitters", "", http::JSONPayload(*destination), log).err;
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
