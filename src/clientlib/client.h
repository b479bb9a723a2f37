// The client of the Quillon service's REST administration API (below
// "/api/v1/"): making a client, logging in, resolving API paths, turning
// error answers into `APIError`s, and the configuration operations (proxy,
// notification destinations, storages, tenants, default commander).
//
// Every call goes through the request helper (core/http/request.h) with the
// client's user agent, time-out, TLS settings and logger and, once logged
// in, the "Bearer <token>" authorization. Answers 429 and 503 are retried
// within the helper's attempts.
//
// Thread-safety: the operations are const and take no locks: several
// threads may call them at once once the client is logged in; Login is not
// to be called concurrently with anything else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/commander.h"
#include "clientlib/error.h"
#include "clientlib/tenant.h"
#include "core/errors/result.h"
#include "core/http/request.h"
#include "core/json/array_stream.h"
#include "core/log/logger.h"
#include "core/types/content.h"
#include "core/types/duration.h"
#include "core/types/url.h"
#include "notifier/emitter.h"
#include "storage/storage.h"

namespace tarn::tarnclient {

// The parameters of New; all optional.
struct Options {
  std::string Address;       // host name or address of the service
  int Port = 0;              // 0: 443 with UseSSL, else 80 (written back by New)
  bool UseSSL = false;       // https (also chosen when Port is 443)
  std::optional<Url> Proxy;  // routes the client's requests when given
  Duration Timeout;          // per attempt; 0: 10 seconds
  log::Logger Logger;        // parent logger; empty: a new one named "tarn"
  http::TLS TLS;             // authorities to trust, client certificate
};

inline constexpr Duration kDefaultTimeout = Duration(10'000'000'000);

// The API path of one entry of a collection ("tenants", "notifier/emitters"):
// the identifier, whatever it holds, is one escaped path segment.
std::string EntryPath(std::string_view collection, std::string_view id);

class Client {
 public:
  Url Address;               // base URL, always ending in "/api/v1/"
  std::optional<Url> Proxy;  // from Options
  Duration Timeout;          // per-attempt time-out of every request
  log::Logger Logger;        // topic "tarnclient"
  http::TLS TLS;             // from Options

  // ---- session (client.cpp) ----
  // POSTs {"user","password"} to "auth/login" and keeps the answer's token
  // (empty when the answer is not JSON). On failure the previous token stays.
  [[nodiscard]] Err Login(std::string_view username, std::string_view password);
  // The absolute URL of the API path `ref`; a path that does not resolve is
  // logged and fails with "error.url.invalid" (what "ref", value `ref`).
  Result<Url> URL(std::string_view ref) const;
  // The error an operation returns for a request's outcome: none when `err`
  // is none; an APIError when `result` holds a JSON object; else `err`.
  [[nodiscard]] Err errorFromResponse(const Err& err, const Content* result) const;

  // ---- proxy (proxy.cpp) ----
  Result<std::string> GetProxy() const;
  // An empty url fails with "error.argument.missing" (what "url").
  [[nodiscard]] Err SetProxy(std::string_view url) const;

  // ---- notification destinations (notifier.cpp) ----
  Result<std::vector<notifier::EmitterPtr>> GetNotifierDestinations() const;
  // A null destination fails with "error.argument.missing".
  [[nodiscard]] Err AddNotifierDestination(const notifier::EmitterPtr& destination) const;
  // An empty id does nothing.
  [[nodiscard]] Err DeleteNotifierDestination(std::string_view id) const;
  // With overwrite, deletes every existing destination first; stops at the
  // first failure (deletion or addition).
  [[nodiscard]] Err SetNotifierDestinations(const std::vector<notifier::EmitterPtr>& destinations,
                                            bool overwrite) const;

  // ---- storages (storage.cpp) ----
  Result<std::vector<storage::Storage>> GetStorages() const;
  // A null storage fails with "error.argument.missing"; a refusal gives
  // "error.argument.invalid" (what "storage", value the name) around it.
  [[nodiscard]] Err AddStorage(const storage::Storage* storage) const;
  [[nodiscard]] Err DeleteStorage(const Uuid& id) const;
  // An empty list does nothing. With overwrite, deletes every existing
  // storage first (stopping at the first failure); then adds every entry,
  // gathering failures in a MultiError.
  [[nodiscard]] Err SetStorages(const std::vector<storage::Storage>& storages, bool overwrite) const;

  // ---- tenants (tenant_ops.cpp) ----
  Result<std::vector<Tenant>> GetTenants() const;
  [[nodiscard]] Err AddTenant(const Tenant* tenant) const;
  // An empty id does nothing.
  [[nodiscard]] Err DeleteTenant(std::string_view id) const;
  [[nodiscard]] Err SetTenants(const std::vector<Tenant>& tenants, bool overwrite) const;

  // ---- lists read as they arrive (list_stream.cpp) ----
  // The same lists as GetNotifierDestinations, GetStorages and GetTenants,
  // with the same reading rules and failures, given entry by entry as the
  // answer arrives, so that memory holds one entry whatever the list's
  // length. `restart` (may be empty) is called when the entries given so
  // far no longer count: the answer is being read again. A failure of
  // `each` ends the read and is returned as it is.
  [[nodiscard]] Err StreamNotifierDestinations(const std::function<Err(const notifier::EmitterPtr&)>& each,
                                               const std::function<void()>& restart) const;
  [[nodiscard]] Err StreamStorages(const std::function<Err(storage::Storage&)>& each,
                                   const std::function<void()>& restart) const;
  [[nodiscard]] Err StreamTenants(const std::function<Err(Tenant&)>& each, const std::function<void()>& restart) const;

  // ---- default commander (commander_ops.cpp) ----
  // None beside the error on failure; a service without a default commander
  // answers with an APIError that matches "error.notfound".
  Result<std::optional<Commander>> GetDefaultCommander() const;
  // A null commander does nothing.
  [[nodiscard]] Err SetDefaultCommander(const Commander* commander) const;

 private:
  friend Result<Client> New(Options& options);

  // A request to `url` with the client's settings and authorization.
  http::Request request(const Url& url) const;
  // Reads the list answer of `ref` through `list` (see StreamTenants);
  // failures of the answer's form are passed through `wrap`, those of the
  // list's handlers that `own` names are returned as they are.
  [[nodiscard]] Err streamList(std::string_view ref, json::ArrayStream& list, const Err& own,
                               const std::function<Err(Err)>& wrap) const;
  // Sends a request to `ref`, turning failures into the operation's error.
  Result<Content> call(std::string_view ref, std::string_view method, http::PayloadFn payload,
                       const log::Logger& logger) const;
  // POSTs a new entry to `ref` at most once in effect: after an attempt
  // that may have reached the service (a time-out, a lost connection) and
  // after a 409 on a later attempt, `created` reads the service and tells
  // whether the entry is there as sent; only when it is not, the request
  // is sent again (http::Request::confirm).
  Result<Content> create(std::string_view ref, http::PayloadFn payload, std::function<Result<bool>()> created,
                         const log::Logger& logger) const;

  std::string token;
  std::string agent;
};

// Makes a client: scheme "https" when UseSSL or Port 443, port default 443
// or 80 (written back into `options`), time-out default 10 seconds, base URL
// "<scheme>://<address>:<port>/api/v1/". Fails with "error.url.invalid"
// when the address and port do not form a URL.
Result<Client> New(Options& options);

}  // namespace tarn::tarnclient
