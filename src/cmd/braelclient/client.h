// The client of a Braelgate 2.x server: the older server that `backup` falls
// back to when a service's login answers "not found". It reads the proxy,
// the notification destinations, the storage and the tenants, with HTTP
// Basic authentication on every request, and hands back the current record
// types (see records.h for the conversions). It never writes to the server.
//
// Every request goes through the request helper (core/http/request.h): GET,
// user agent "BRAEL Client 1.0.0", the client's time-out per attempt and TLS
// settings, the helper's retries (answers 429 and 503 included); an answer of 400 or above fails with the helper's
// status error unchanged (error bodies are not read).
//
// Thread-safety: a Client keeps no connection and no login state; it may be
// shared, but its owner decides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/tenant.h"
#include "core/errors/result.h"
#include "core/http/request.h"
#include "core/log/logger.h"
#include "core/types/duration.h"
#include "core/types/url.h"
#include "notifier/emitter.h"
#include "storage/storage.h"

namespace tarn::braelclient {

// The user agent of every request.
inline constexpr std::string_view kAgent = "BRAEL Client 1.0.0";
// The per-attempt time-out when none is given.
inline constexpr Duration kDefaultTimeout = Duration(10'000'000'000);

// The parameters of New.
struct Options {
  std::string Address;       // host name or address of the server
  int64_t Port = 0;          // 0: 443 with UseSSL, else 80
  bool UseSSL = false;       // use HTTPS (so does port 443)
  std::string User;          // Basic authentication user
  std::string Password;      // Basic authentication password
  Duration Timeout;          // per attempt; 0: kDefaultTimeout
  std::optional<Url> Proxy;  // kept in the client; requests do not use it
  log::Logger Logger;        // parent logger; empty: a new one named "brael"
  http::TLS TLS;             // authorities to trust, client certificate
};

class Client {
 public:
  // Base URL of the API, always ending in "/api/v1/".
  Url Address;
  // Copied from the options. Requests go through the process's proxy
  // settings instead, as they do for the service client.
  std::optional<Url> Proxy;
  std::string User;
  std::string Password;
  // Per-attempt time-out of every request.
  Duration Timeout;
  // The client's logger, topic "braelclient".
  log::Logger Logger;
  // Certificate settings of every request.
  http::TLS TLS;

  // The absolute URL of the API path `ref`. A path that does not resolve is
  // logged and fails with "error.url.invalid" (what "ref", value the path).
  Result<Url> URL(std::string_view ref) const;

  // GET "proxy": the "proxy" member; an empty answer body gives an empty
  // text. A body that does not decode fails with "error.json.unmarshal".
  Result<std::string> GetProxy() const;
  // GET "notifier/destinations": the Slack destinations among the legacy
  // ones, in answer order. An unreadable answer or entry is only logged;
  // the entries read before it are kept.
  Result<std::vector<notifier::EmitterPtr>> GetNotifierDestinations() const;
  // GET "cobaltdesk": the one legacy storage under "storage", converted; an
  // empty list when there is none that can be read or converted.
  Result<std::vector<std::shared_ptr<storage::Storage>>> GetStorages() const;
  // GET "tenants": the tenants, already in the current form. An unreadable
  // answer or entry is only logged; the entries read before it are kept.
  Result<std::vector<std::shared_ptr<tarnclient::Tenant>>> GetTenants() const;

  // The user agent, always kAgent.
  std::string_view agent() const { return agent_; }
  // The Authorization value: "Basic " and the Base64 of "user:password".
  std::string authorization() const;

 private:
  friend Result<Client> New(const Options& options);
  std::string agent_{kAgent};
};

// Makes a client. A host and port that give no valid URL fail with
// "error.url.invalid" caused by the URL parser's error.
Result<Client> New(const Options& options);

}  // namespace tarn::braelclient
