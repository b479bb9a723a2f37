// URLs: RFC 3986 parsing of absolute and relative references, the text form,
// reference resolution, and the component fields the storage proxy JSON
// object carries (Scheme, Opaque, User, Host, Path, RawPath, OmitHost,
// ForceQuery, RawQuery, Fragment, RawFragment). Parsing and printing follow
// the usual web-client rules: "http://u:p@h:8080/a%2Fb?q#f" keeps its escaped
// path in RawPath, its query raw and its fragment decoded.
//
// User information is never written in JSON forms (the proxy object writes
// "User" as {} or null), and the formatting hook and error texts hide the
// password ("xxxxx"); only String() gives the full text, for making requests.
//
// Thread-safety: values; all functions are reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {
struct Spec;
}
namespace tarn::json {
class Writer;
class Value;
}  // namespace tarn::json

namespace tarn {

// The rule of the service clients: HTTPS when TLS is asked for or the port
// is 443; port 0 means 443 with TLS asked for, else 80.
inline bool UsesHTTPS(bool tls, int64_t port) {
  return tls || port == 443;
}
inline int64_t PortOrDefault(int64_t port, bool tls) {
  return port != 0 ? port : tls ? 443 : 80;
}

// User name and optional password of a URL.
struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // "name" or "name:password", escaped as in a URL.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

class Url {
 public:
  std::string Scheme;            // without ":"; lower-cased on parsing
  std::string Opaque;            // encoded opaque data ("mailto:x@y" gives "x@y")
  std::optional<Userinfo> User;  // absent when the URL has no user information
  std::string Host;              // "host" or "host:port" ("[::1]:80" for IPv6)
  std::string Path;              // decoded path
  std::string RawPath;           // encoded path, only when it differs from the plain encoding of Path
  bool OmitHost = false;         // the URL has an empty authority ("file:///x" gives false; "http:/x" true)
  bool ForceQuery = false;       // ends in "?" with no query
  std::string RawQuery;          // encoded query without "?"
  std::string Fragment;          // decoded fragment
  std::string RawFragment;       // encoded fragment, only when it differs from the plain encoding

  // Parses an absolute or relative reference, with an optional "#fragment".
  // Fails with a plain error `parse "<text>": <reason>` (kind "url.Error").
  static Result<Url> Parse(std::string_view text);

  // The text form (with user name and password).
  std::string String() const;
  // The text form with the password replaced by "xxxxx".
  std::string Redacted() const;

  bool IsAbs() const { return !Scheme.empty(); }
  // Parses `ref` and resolves it against this URL (RFC 3986 section 5.2).
  Result<Url> ParseRef(std::string_view ref) const;

  // Host without port (brackets of IPv6 removed).
  std::string Hostname() const;
  // Port without ":", or empty.
  std::string Port() const;

  // The storage proxy object: every component, in field order, with "User"
  // {} or null.
  void WriteComponents(json::Writer& w) const;
  // Reads the storage proxy object; "User" {} gives an empty user. A value
  // that is not an object fails with a type error naming `field`.
  [[nodiscard]] static Err ReadComponents(const json::Value& v, Url& out, std::string_view field = {});

  friend bool operator==(const Url&, const Url&) = default;
};

// A text escaped to stand in one path segment (a space gives "%20", "/"
// gives "%2F").
std::string PathEscape(std::string_view s);

// An identifier escaped to stand as exactly one path segment: PathEscape,
// and the segments "." and ".." written as "%2E" and "%2E%2E", so that
// "../../auth/login?x=" neither climbs out of its folder nor adds a query.
// Every identifier placed in a request path goes through this.
std::string SegmentEscape(std::string_view s);

// The form of a URL text that may appear in logs and error texts: scheme,
// host and port, the leading path segments that are plain words ("api",
// "v1", "storages"), and "[REDACTED]" for the rest of the path; never the
// user information, the query or the fragment. Works on texts that do not
// parse, so a webhook URL with a typo does not show its token either.
std::string MaskedURL(std::string_view text);

// None when `host` is a host name (dot-separated labels of letters, digits,
// "-" and "_", at most 253 characters, a trailing dot allowed), an IPv4
// address, or an IPv6 address, bare or in brackets (with an optional
// "%zone"); otherwise an error saying what is wrong with it. Nothing else
// (no port, "/", "?", "@", spaces) may stand where a URL takes its host.
[[nodiscard]] Err CheckHost(std::string_view host);

// "host:port" as a URL's authority takes it: an IPv6 address in brackets,
// its zone escaped ("[fe80::1%25eth0]:443").
std::string JoinHostPort(std::string_view host, int64_t port);

// Formatting hook: %s and %v give the redacted text form; %#v the fields.
void FormatValue(std::string& out, const text::Spec& spec, const Url& u);
std::string_view GoTypeName(const Url*);

}  // namespace tarn
