/*
 * Builds the client and resolves API paths for the configuration operations, which all send
 * through call and create. New fixes the scheme, port and base URL, and URL resolves a path
 * against that base. request fills an http::Request with the client's settings and token, and
 * errorFromResponse turns a failed answer's body into an APIError where it can. create also asks
 * its `created` callback whether an addition really happened when the answer is not JSON. Login is
 * the only non-const method: it replaces the token that every later request sends.
 */
#include "clientlib/client.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "clientlib/version.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "core/types/url.h"

namespace tarn::tarnclient {

// For example, collection "tenants" and id "a/b" give "tenants/" followed by the escaped id, so a
// slash in the id cannot open another segment.
std::string EntryPath(std::string_view collection, std::string_view id) {
  return std::string(collection) + "/" + SegmentEscape(id);
}

Result<Client> New(Options& options) {
  log::Logger parent = options.Logger ? options.Logger : log::Logger::Create("tarn");
  Client c;
  c.Logger = parent.Child("tarnclient", parent.Scope());
  c.Proxy = options.Proxy;
  c.TLS = options.TLS;
  c.agent = "Norvane Quillon Client v" + std::string(VERSION);
  c.token.clear();

  // The scheme follows the port the caller gave, before the default.
  const std::string scheme = UsesHTTPS(options.UseSSL, options.Port) ? "https" : "http";
  // Example: Port 0 without UseSSL gives scheme "http" and port 80, and 80 is written back into
  // options.
  options.Port = static_cast<int>(PortOrDefault(options.Port, options.UseSSL));
  c.Timeout = options.Timeout.IsZero() ? kDefaultTimeout : options.Timeout;

  const std::string base = text::Sprintf("%s://%s/api/v1/", scheme, JoinHostPort(options.Address, options.Port));
  // A value that is no host ("h/x?", "u@h") would still parse, as another URL.
  Err bad = CheckHost(options.Address);
  // A bad host skips parsing, and CheckHost's error becomes the cause of the same InvalidURL
  // failure.
  auto parsed = bad ? Result<Url>(bad) : Url::Parse(base);
  if (parsed.err) return errors::InvalidURL.WithCause(MaskedURL(base), {}, parsed.err);
  c.Address = std::move(parsed.value);
  return c;
}

Result<Url> Client::URL(std::string_view ref) const {
  auto resolved = Address.ParseRef(ref);
  if (resolved.err) {
    http::WithError(Logger, resolved.err).Errorf("Invalid URL %s/%s", Address.String(), ref);
    return errors::InvalidURL.WithCause("ref", std::string(ref), resolved.err);
  }
  return resolved.value;
}

Err Client::errorFromResponse(const Err& err, const Content* result) const {
  if (!err) return nullptr;
  if (result && !result->Data.empty()) {
    auto api = std::make_shared<APIError>();
    // A body that reads as an APIError replaces the transport error; an empty or non-matching body
    // keeps `err`.
    if (!api->UnmarshalJSON(result->Data)) return api;
  }
  return err;
}

http::Request Client::request(const Url& url) const {
  http::Request r;
  r.url = url.String();
  r.userAgent = agent;
  r.timeout = Timeout;
  r.logger = Logger;
  r.authorization = "Bearer " + token;
  if (Proxy) r.proxy = Proxy->String();
  r.tls = TLS;
  r.retryStatuses = http::kBusyStatuses;
  return r;
}

Result<Content> Client::call(std::string_view ref, std::string_view method, http::PayloadFn payload,
                             const log::Logger& logger) const {
  auto url = URL(ref);
  if (url.err) return url.err;
  http::Request r = request(url.value);
  r.method = std::string(method);
  r.payload = std::move(payload);
  // The operation's own logger replaces the client logger that request set.
  r.logger = logger;
  auto res = http::Send(r);
  // The failed answer's content is kept alongside the converted error.
  if (res.err) return Result<Content>(std::move(res.value), errorFromResponse(res.err, &res.value));
  return res;
}

Result<Content> Client::create(std::string_view ref, http::PayloadFn payload, std::function<Result<bool>()> created,
                               const log::Logger& logger) const {
  auto url = URL(ref);
  if (url.err) return url.err;
  http::Request r = request(url.value);
  r.method = "POST";
  r.payload = std::move(payload);
  r.logger = logger;
  r.sendOnce = true;
  r.confirm = created;
  auto res = http::Send(r);
  if (res.err) return Result<Content>(std::move(res.value), errorFromResponse(res.err, &res.value));
  // The service answers an addition with the entry. An answer that is not
  // JSON (a proxy's login page, a cut answer) does not say that the entry
  // was added: the part is read back to know.
  const std::string_view body = res.value.Data;
  Err unreadable;
  // Checked without building the document; only a failure is parsed again,
  // for its text.
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos && !nlohmann::json::accept(body)) {
    unreadable = json::Parse(body).err;
  }
  if (unreadable) {
    auto [there, cerr] = created();
    // The addition fails only when the check itself fails or finds no entry; if the entry is
    // there, the unreadable answer is returned as success.
    if (cerr || !there) {
      return errors::JSONUnmarshal.Wrap(
          NewPlain(text::Sprintf("the answer to the addition is not JSON and the entry is not on the service (%s)",
                                 cerr ? cerr : unreadable)));
    }
  }
  return res;
}

Err Client::Login(std::string_view username, std::string_view password) {
  auto url = URL("auth/login");
  if (url.err) return url.err;

  std::string user(username), pass(password);
  http::Request r = request(url.value);
  // The login request carries no Bearer header, whatever token the client held before.
  r.authorization.clear();
  r.payload = [&]() -> Result<std::string> {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("user");
    w.String(user);
    w.Key("password");
    w.String(pass);
    w.EndObject();
    return out;
  };
  std::string newToken;
  r.decode = [&](std::string_view body) -> Err {
    auto [root, err] = json::Parse(body);
    if (err) return err;
    // Only an object or null goes on to field reading; any other JSON type fails with a type
    // error.
    if (!root.IsObject() && !root.IsNull()) return json::TypeError(root, "", "tarnclient.loginResponse");
    std::string type, tok;
    json::Fields f(root, "loginResponse");
    f.String("type", type).String("token", tok);
    if (f.err()) return f.err();
    // The token is decoded into a local first; the client's token changes only after Send
    // succeeds.
    newToken = std::move(tok);
    return nullptr;
  };
  auto res = http::Send(r);
  if (res.err) return errorFromResponse(res.err, &res.value);
  token = std::move(newToken);
  return nullptr;
}

}  // namespace tarn::tarnclient
