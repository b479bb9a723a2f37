/*
 * Lists, adds, deletes and replaces the service's tenants in the same way as the storage
 * operations. Adding is checked by fetching the list again and comparing the entry with the
 * tenant's id against the JSON sent. Replacing can delete every existing tenant before adding the
 * new ones.
 */
#include "clientlib/client.h"
#include "clientlib/data_list.h"
#include "core/json/reader.h"

namespace tarn::tarnclient {

Result<std::vector<Tenant>> Client::GetTenants() const {
  auto res = call("tenants", "GET", nullptr, Logger);
  if (res.err) return res.err;

  // Tenants are read straight from the parsed values, without parsing their text again.
  return detail::ReadDataList<Tenant>(res.value.Data, "tenantsBody",
                                      [](Tenant& t, const json::Value& v) { return t.ReadJSON(v); });
}

Err Client::AddTenant(const Tenant* tenant) const {
  if (!tenant) return errors::ArgumentMissing.With("tenant");
  log::Logger log = Logger.Child(Logger.Topic(), "addtenant", {{"tenant", tenant->ID.String()}});
  log.Debugf("Adding Tenant %s", tenant->Name);
  // Whether the service holds the tenant as sent (it carries its id).
  auto created = [this, tenant]() -> Result<bool> {
    auto [mine, merr] = tenant->MarshalJSON();
    if (merr) return merr;
    auto [held, err] = GetTenants();
    if (err) return err;
    return detail::HoldsAsSent(held, tenant->ID, mine);
  };
  Err e = create("tenants", http::JSONPayload(*tenant), created, log).err;
  if (!e) return nullptr;
  return errors::ArgumentInvalid.WithCause("tenant", tenant->Name, e);
}

Err Client::DeleteTenant(std::string_view id) const {
  // An empty id sends no request and counts as success.
  if (id.empty()) return nullptr;
  log::Logger log = Logger.Child(Logger.Topic(), "deletetenant", {{"tenant", std::string(id)}});
  log.Debugf("Deleting Tenant");
  return call(EntryPath("tenants", id), "DELETE", nullptr, log).err;
}

Err Client::SetTenants(const std::vector<Tenant>& tenants, bool overwrite) const {
  if (tenants.empty()) return nullptr;
  log::Logger log = Logger.Child(Logger.Topic(), "settenants");
  if (overwrite) {
    log.Debugf("Collecting existing tenants");
    auto existing = GetTenants();
    if (existing.err) return existing.err;
    log.Debugf("Found %d tenants", existing.value.size());
    for (const auto& t : existing.value) {
      // Deleting stops at the first failure, so none of the new tenants are added.
      if (Err e = DeleteTenant(t.ID.String())) return e;
    }
  }
  log.Debugf("Adding %d tenants", tenants.size());
  MultiError failures;
  // Each tenant is tried even after one fails; the errors are combined into one.
  for (const auto& t : tenants) failures.Append(AddTenant(&t));
  return failures.AsError();
}

}  // namespace tarn::tarnclient
