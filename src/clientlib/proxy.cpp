/*
 * Reads and sets the service's proxy through its "proxy" path. GetProxy builds its own GET request
 * with a decoder that parses the body. SetProxy posts a one-member JSON object through the
 * client's call helper.
 */
#include "clientlib/client.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace tarn::tarnclient {

Result<std::string> Client::GetProxy() const {
  auto url = URL("proxy");
  if (url.err) return url.err;
  http::Request r = request(url.value);
  r.method = "GET";
  std::string proxy;
  r.decode = [&](std::string_view body) -> Err {
    auto [root, err] = json::Parse(body);
    if (err) return err;
    // The body may be a JSON object or null; any other JSON type fails with a type error naming
    // tarnclient.proxyBody.
    if (!root.IsObject() && !root.IsNull()) return json::TypeError(root, "", "tarnclient.proxyBody");
    std::string value;
    json::Fields f(root, "proxyBody");
    f.String("proxy", value);
    if (f.err()) return f.err();
    proxy = std::move(value);
    return nullptr;
  };
  // An answer that cannot be read is a failure, not "no proxy": a backup
  // would otherwise leave the proxy out and report success.
  Err unreadable;
  // Wrapping the decoder keeps its error, so that after Send a decoding failure can be told apart
  // from a failed request.
  r.decode = [decode = std::move(r.decode), &unreadable](std::string_view body) -> Err {
    unreadable = decode(body);
    return unreadable;
  };
  auto res = http::Send(r);
  if (res.err) return errorFromResponse(res.err, &res.value);
  if (unreadable) return errors::JSONUnmarshal.Wrap(unreadable);
  return proxy;
}

Err Client::SetProxy(std::string_view url) const {
  // An empty url is refused before any request is sent.
  if (url.empty()) return errors::ArgumentMissing.With("url");
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("proxy");
  w.String(url);
  w.EndObject();
  return call(
             "proxy", "POST", [body]() -> Result<std::string> { return body; }, Logger)
      .err;
}

}  // namespace tarn::tarnclient
