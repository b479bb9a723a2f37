/*
 * Implements the client of the older server. New checks the host and turns the options into a
 * Client whose base URL ends in /api/v1/. Each getter then sends one GET through the file-local
 * get helper, which resolves the API path against that base and attaches the Basic authorization,
 * the agent, the time-out, the TLS settings and the busy statuses to retry. The getters pass a
 * decode callback that fills a local list or record from the answer body. List answers go through
 * readArray, and the legacy records are then converted by the functions of records.cpp; no getter
 * changes the Client.
 */
#include "cmd/braelclient/client.h"

#include <openssl/evp.h>

#include "cmd/braelclient/records.h"
#include "core/http/request.h"
#include "core/json/reader.h"
#include "core/text/format.h"
#include "core/types/url.h"

namespace tarn::braelclient {

namespace {

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes four characters for every three input bytes, rounding up, then a NUL,
  // hence the extra byte: for "u:p" (3 bytes) the buffer is 5 bytes and 4 characters are kept.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned count leaves out the NUL; empty input gives 0 and so an empty text.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Reads a JSON array element by element with `read`, keeping what was read
// before the first failure (which is returned, for the request helper to
// log).
template <typename T, typename Read>
[[nodiscard]] Err readArray(std::string_view body, std::vector<T>& out, Read read) {
  auto [root, err] = json::Parse(body);
  if (err) return err;
  // A JSON null answer reads as an empty list, without error.
  if (root.IsNull()) return nullptr;
  if (!root.IsArray()) return json::TypeError(root, "", "array");
  Err failure;
  // ForEachElement stops at the first callback that returns false; an element is appended only
  // once `read` succeeded, so the list holds exactly the elements before the failing one.
  root.ForEachElement([&](const json::Value& e) {
    T item;
    if ((failure = read(e, item))) return false;
    out.push_back(std::move(item));
    return true;
  });
  return failure;
}

}  // namespace

Result<Client> New(const Options& options) {
  Client c;
  // Without a caller's logger a new parent named "brael" is made; this client logs under its child
  // topic "braelclient".
  log::Logger parent = options.Logger ? options.Logger : log::Logger::Create("brael");
  c.Logger = parent.Child("braelclient", "");
  c.Proxy = options.Proxy;
  c.TLS = options.TLS;
  c.User = options.User;
  c.Password = options.Password;
  // The scheme follows the port the caller gave, before the default applies.
  const char* scheme = UsesHTTPS(options.UseSSL, options.Port) ? "https" : "http";
  const int64_t port = PortOrDefault(options.Port, options.UseSSL);
  // A zero time-out means the 10-second default, which the request helper applies to each attempt.
  c.Timeout = options.Timeout.IsZero() ? kDefaultTimeout : options.Timeout;
  // A value that is no host ("h/x?", "u@h") would still parse, as another URL.
  if (Err bad = CheckHost(options.Address)) return errors::InvalidURL.Wrap(bad);
  // The trailing slash keeps the base a folder, so URL resolves "tenants" to .../api/v1/tenants
  // instead of replacing the last path segment.
  auto [base, err] = Url::Parse(text::Sprintf("%s://%s/api/v1/", scheme, JoinHostPort(options.Address, port)));
  if (err) return errors::InvalidURL.Wrap(err);
  c.Address = std::move(base);
  return c;
}

std::string Client::authorization() const {
  // Built on each call from the current User and Password: user "admin" with password "pw" sends
  // "Basic " followed by the Base64 of "admin:pw".
  return "Basic " + base64(User + ":" + Password);
}

Result<Url> Client::URL(std::string_view ref) const {
  // Paths resolve relative to Address; a failure is logged with both parts and returned with the
  // path as the "ref" cause.
  auto [u, err] = Address.ParseRef(ref);
  if (err) {
    Logger.Errorf("Invalid URL %s/%s", Address.String(), ref, err);
    return errors::InvalidURL.WithCause("ref", std::string(ref), err);
  }
  return u;
}

namespace {

// One GET of the API path `ref`; `decode` (optional) reads the JSON answer.
Result<Content> get(const Client& c, std::string_view ref, http::DecodeFn decode) {
  // Each GET is independent: authorization, agent and time-out are read from the client at call
  // time, and http::Send does the attempts, the retries on busy answers and the call to `decode`.
  auto [u, err] = c.URL(ref);
  if (err) return err;
  http::Request req;
  req.url = u.String();
  req.method = "GET";
  req.authorization = c.authorization();
  req.userAgent = std::string(c.agent());
  req.timeout = c.Timeout;
  req.logger = c.Logger;
  req.tls = c.TLS;
  req.retryStatuses = http::kBusyStatuses;
  req.decode = std::move(decode);
  return http::Send(req);
}

}  // namespace

Result<std::string> Client::GetProxy() const {
  auto [content, err] = get(*this, "proxy", nullptr);
  if (err) return err;
  // No decode callback is given, so the raw body is parsed here; an empty body is not JSON and
  // gives an empty proxy instead.
  if (content.Data.empty()) return std::string();
  auto [root, perr] = json::Parse(content.Data);
  if (perr) return errors::JSONUnmarshal.Wrap(perr);
  std::string proxy;
  json::Fields f(root, "proxyAnswer");
  f.String("proxy", proxy);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  return proxy;
}

Result<std::vector<notifier::EmitterPtr>> Client::GetNotifierDestinations() const {
  std::vector<oldEmitter> olds;
  // The callback fills `olds`, each element re-read from its raw text, so an element of a type
  // other than Slack stays as an empty wrapper that convertEmitters drops.
  auto [content, err] = get(*this, "notifier/destinations", [&](std::string_view body) {
    return readArray(body, olds, [](const json::Value& e, oldEmitter& item) { return item.UnmarshalJSON(e.Raw()); });
  });
  if (err) return err;
  return convertEmitters(olds);
}

Result<std::vector<std::shared_ptr<storage::Storage>>> Client::GetStorages() const {
  oldStorage old;
  // The answer is one object; only its "storage" member is decoded into `old`, which holds nothing
  // when the type key is unknown.
  auto [content, err] = get(*this, "cobaltdesk", [&](std::string_view body) -> Err {
    auto [root, perr] = json::Parse(body);
    if (perr) return perr;
    json::Fields f(root, "cobaltdesk");
    f.Custom("storage", [&](const json::Value& v) { return old.UnmarshalJSON(v.Raw()); });
    return f.err();
  });
  if (err) return err;
  std::vector<std::shared_ptr<storage::Storage>> list;
  auto [converted, cerr] = old.AsStorage();
  if (cerr) return cerr;
  // An empty wrapper converts to a null pointer, giving an empty list rather than a list with a
  // null entry.
  if (converted) list.push_back(std::move(converted));
  return list;
}

Result<std::vector<std::shared_ptr<tarnclient::Tenant>>> Client::GetTenants() const {
  std::vector<std::shared_ptr<tarnclient::Tenant>> list;
  auto [content, err] = get(*this, "tenants", [&](std::string_view body) {
    return readArray(body, list, [](const json::Value& e, std::shared_ptr<tarnclient::Tenant>& item) -> Err {
      // A null element reads without error and leaves `item` an empty pointer, which readArray
      // still appends.
      if (e.IsNull()) return nullptr;
      auto t = std::make_shared<tarnclient::Tenant>();
      if (Err te = t->ReadJSON(e)) return te;
      item = std::move(t);
      return nullptr;
    });
  });
  if (err) return err;
  return list;
}

}  // namespace tarn::braelclient
