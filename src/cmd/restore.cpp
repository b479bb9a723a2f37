#include "cmd/restore.h"

#include <climits>

#include "clientlib/client.h"
#include "cmd/commands.h"
#include "cmd/config.h"
#include "cmd/document_io.h"
#include "cmd/root.h"
#include "cmd/utils.h"

namespace tarn::cmd {

namespace {

// A port that does not fit the client's integer would silently become
// another port; -1 makes the address invalid instead.
int clientPort(int64_t port) {
  if (port < 0 || port > INT_MAX) return -1;
  return static_cast<int>(port);
}

// The client takes its lists by value; an absent entry of the document has
// nothing to push and is left out.
template <typename T>
std::vector<T> values(const std::vector<std::shared_ptr<T>>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    if (p) out.push_back(*p);
  }
  return out;
}

}  // namespace

bool IsStandardInput(std::string_view input) {
  if (input.empty() || input == "-") return true;
  if (input.size() != defaultInput.size()) return false;
  for (size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != defaultInput[i]) return false;
  }
  return true;
}

Err Config::Restore(const Options& options) const {
  Verbose("Authenticating to %s as %s", options.APIHost, options.Username);
  tarnclient::Options co;
  co.Address = options.APIHost;
  co.Port = clientPort(options.APIPort);
  co.UseSSL = options.UseSSL;
  co.Logger = Log;
  // No time-out on purpose: the client's own default applies to the pushes.
  auto [client, err] = tarnclient::New(co);
  if (err) return err;
  if (Err login = client.Login(options.Username, options.Password)) return login;

  // The document decides whether existing entries are replaced; the
  // --overwrite option plays no part.
  MultiError failures;
  if (!Proxy.empty()) {
    Verbose("Restoring the Proxy");
    failures.Append(WrapMessage("Failed to restore proxy", client.SetProxy(Proxy)));
  }
  if (!Destinations.empty()) {
    Verbose("Restoring %d Notifier Destinations", Destinations.size());
    failures.Append(WrapMessage("Failed to restore Notifier Destinations",
                                client.SetNotifierDestinations(Destinations, Overwrite)));
  }
  if (!Storages.empty()) {
    Verbose("Restoring the Storages");
    if (Err e = client.SetStorages(values(Storages), Overwrite)) {
      Error("Failed to update Storages to Quillon, error: %s", e);
      failures.Append(WrapMessage("Failed to restore Storages", e));
    }
  }
  if (Commander) {
    Verbose("Restoring the Default Commander");
    failures.Append(WrapMessage("Failed to restore Default Commander", client.SetDefaultCommander(&*Commander)));
  }
  if (!Tenants.empty()) {
    Verbose("Restoring the Tenants");
    failures.Append(WrapMessage("Failed to restore Tenants", client.SetTenants(values(Tenants), Overwrite)));
  }
  return failures.AsError();
}

void restoreCmdJob(const Command&, const std::vector<std::string>&) {
  Log.Child("command", "restore").Infof("Restoring Quillon configuration from %s", RestoreInput);
  std::string path;
  if (IsStandardInput(RestoreInput)) {
    RestoreInput = "standard input";
  } else {
    Verbose("Reading Backup configuration from %s", RestoreInput);
    path = RestoreInput;
  }
  // Encrypted and compressed documents are opened here, before anything
  // is sent: a wrong key or a changed byte ends the run now.
  auto [doc, err] = ReadDocument(path, CommandReadOptions());
  if (err) Die(1, "Failed to read Quillon Configuration from %s, error: %s", RestoreInput, err);

  Config config;
  if (Err e = config.UnmarshalJSON(doc.text)) Die(1, "Failed to Unmarshal Quillon Configuration, error: %s", e);
  if (Err e = config.Restore(CmdOptions)) {
    Die(1, "Failed to restore Quillon Configuration to %s, \n%s", CmdOptions.APIHost, e);
  }
}

}  // namespace tarn::cmd
