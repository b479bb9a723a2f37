#include "cmd/connection.h"

#include <climits>

#include "cmd/utils.h"
#include "core/http/request.h"
#include "core/types/url.h"

namespace tarn::cmd {

namespace {

// A port that does not fit the client's integer would silently become
// another port; -1 makes the address invalid instead, as any negative port
// is.
int clientPort(int64_t port) {
  if (port < 0 || port > INT_MAX) return -1;
  return static_cast<int>(port);
}

// The authorities and certificates, and how to fix a failure to reach the
// service in this command line's terms.
http::TLS tlsSettings(const Options& options) {
  http::TLS tls;
  tls.caFile = options.CACert;
  tls.clientCert = options.ClientCert;
  tls.clientKey = options.ClientKey;
  tls.hints.verification = "to trust a private or self-signed certificate, name its authority with --ca-cert FILE";
  tls.hints.refused = "check --host and --port";
  tls.hints.addTLS = "add --tls";
  // Port 443 means HTTPS even without --tls.
  tls.hints.removeTLS = options.UseSSL ? "remove --tls (or check --port)" : "check --port (443 is taken for HTTPS)";
  tls.hints.clientCertificate = "check --client-cert/--client-key";
  return tls;
}

}  // namespace

tarnclient::Options ServiceClientOptions(const Options& options) {
  tarnclient::Options co;
  co.Address = options.APIHost;
  co.Port = clientPort(options.APIPort);
  co.UseSSL = options.UseSSL;
  if (options.TimeoutGiven) co.Timeout = options.Timeout;
  co.Logger = Log;
  co.TLS = tlsSettings(options);
  return co;
}

braelclient::Options LegacyClientOptions(const Options& options) {
  braelclient::Options bo;
  bo.Address = options.APIHost;
  bo.Port = options.APIPort;
  bo.UseSSL = options.UseSSL;
  bo.User = options.Username;
  bo.Password = options.Password;
  if (options.TimeoutGiven) bo.Timeout = options.Timeout;
  bo.Logger = Log;
  bo.TLS = tlsSettings(options);
  return bo;
}

void WarnIfCredentialsInClear(const Options& options) {
  static bool warned = false;
  const bool https = UsesHTTPS(options.UseSSL, options.APIPort);
  if (warned || https || http::IsLoopbackHost(options.APIHost)) return;
  warned = true;
  Error("Warning: the credentials go to %s in clear text over plain HTTP; use --tls to encrypt the connection",
        options.APIHost);
}

Result<tarnclient::Client> LoginToService(const Options& options) {
  Verbose("Authenticating to %s as %s", options.APIHost, options.Username);
  tarnclient::Options co = ServiceClientOptions(options);
  auto [client, err] = tarnclient::New(co);
  if (err) return err;
  WarnIfCredentialsInClear(options);
  if (Err login = client.Login(options.Username, options.Password)) return login;
  return client;
}

}  // namespace tarn::cmd
