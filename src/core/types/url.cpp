// URL parsing and printing with the rules web clients share: the scheme is
// cut off first, then query and authority; the path is kept decoded with its
// original encoding remembered only when it is not the plain one.
#include "core/types/url.h"
#include "core/text/ascii.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "core/text/redacted.h"

namespace tarn {

namespace {

// Which URL part is being escaped or checked; shouldEscape gives each mode its own set of
// characters left literal.
enum class Enc { Path, PathSegment, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return ascii::HexValue(c) >= 0;
}

// The value of a digit that isHex accepted.
unsigned char unhex(char c) {
  return static_cast<unsigned char>(ascii::HexValue(c));
}

bool oneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 3986 sub-delims.
bool isSubDelim(unsigned char c) {
  return oneOf(c, "!$&'()*+,;=");
}

// Letters, digits, '-', '_', '.' and '~' are never escaped. Among the reserved characters, Path
// escapes only '?'; PathSegment adds '/', ';' and ','; UserPassword escapes '@', '/', '?' and ':';
// Fragment escapes none; and Host and Zone escape '/', '?' and '@'. Everything else, including
// '%', space and every byte from 0x80, is escaped, except that Fragment also keeps '!', '(', ')'
// and '*'.
bool shouldEscape(unsigned char c, Enc mode) {
  if (isAlnum(c)) return false;
  // Hosts keep their sub-delimiters, brackets and a few characters some
  // resolvers accept literally.
  if ((mode == Enc::Host || mode == Enc::Zone) && (isSubDelim(c) || oneOf(c, ":[]<>\""))) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Enc::Path:
          return c == '?';
        case Enc::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Each escaped byte becomes '%' and two upper-case hex digits: in Path mode, "a b?" becomes
// "a%20b%3F".
std::string escape(std::string_view s, Enc mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

[[nodiscard]] Err escapeError(std::string_view s) {
  return NewPlain(text::Sprintf("invalid URL escape %q", s));
}

// The first loop only checks and the second decodes, so nothing is decoded unless every escape is
// valid; text without '%' comes back as it was, and '+' stays '+'.
Result<std::string> unescape(std::string_view s, Enc mode) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      // The quoted bad escape is at most three characters, so "a%4" reports "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      // In a host only non-ASCII bytes may be escaped, apart from "%25"
      // which introduces an IPv6 zone.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escapeError(s.substr(i, 3));
      }
      if (mode == Enc::Zone) {
        // Bytes outside ASCII stand in a zone as they are, so their escaped
        // form (how String writes them) is taken too.
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Enc::Host)) {
          return escapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else {
      auto uc = static_cast<unsigned char>(c);
      // An unescaped character in a host must be one that Host mode leaves literal, or a byte from
      // 0x80: "a b" fails on the space.
      if ((mode == Enc::Host || mode == Enc::Zone) && uc < 0x80 && shouldEscape(uc, mode)) {
        return NewPlain(text::Sprintf("invalid character %q in host name", s.substr(i, 1)));
      }
      ++i;
    }
  }
  if (n == 0) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Checks characters only: each must be one the mode leaves literal, a sub-delimiter or one of
// ":@[]%". Whether the escapes are well formed is left to the unescape that escapedPath and
// escapedFragment run next.
bool validEncoded(std::string_view s, Enc mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isSubDelim(c) && !oneOf(c, ":@[]%") && shouldEscape(c, mode)) return false;
  }
  return true;
}

// Empty, ":" alone and ":8080" are valid; ":8a" is not, and neither is "8080" without its colon.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

// '%' passes so that escapes reach unescape. '@' passes because the authority was split at its
// last '@', so "a@b@host" has the user information "a@b".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Control bytes are those below space, plus DEL; bytes from 0x80 are allowed.
bool containsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// The URL in the message goes through MaskedURL, so user information, the query and
// identifier-like path segments do not appear in errors.
[[nodiscard]] Err urlError(std::string_view op, std::string_view url, const Err& cause) {
  return NewPlain(text::Sprintf("%s %q: %s", op, MaskedURL(url), cause), "url.Error");
}

struct Scheme {
  std::string scheme;
  std::string_view rest;
};

Result<Scheme> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewPlain("missing protocol scheme");
      return Scheme{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return Scheme{{}, raw};
  }
  return Scheme{{}, raw};
}

// A bracketed host takes its port after the last ']'. A "%25" inside the brackets starts a zone,
// which is decoded under the looser Zone rules; the address before it and the "]:port" after it
// use the Host rules. The result keeps brackets and port, so "[fe80::1%25en0]:80" gives
// "[fe80::1%en0]:80". An unbracketed host must have only digits after its last ':'.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return NewPlain("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return NewPlain(text::Sprintf("invalid port %q after host", colonPort));
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Enc::Host);
      if (h1.err) return h1.err;
      auto h2 = unescape(host.substr(zone, i - zone), Enc::Zone);
      if (h2.err) return h2.err;
      auto h3 = unescape(host.substr(i), Enc::Host);
      if (h3.err) return h3.err;
      return h1.value + h2.value + h3.value;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return NewPlain(text::Sprintf("invalid port %q after host", colonPort));
  }
  return unescape(host, Enc::Host);
}

// The host is read from after the last '@' and is checked before the user information. The user
// name ends at the first ':', so "u:p:q@h" gives the password "p:q". "u:@h" sets an empty password
// with passwordSet true, which "u@h" does not.
[[nodiscard]] Err parseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  u.Host = std::move(host.value);
  if (at == std::string_view::npos) return nullptr;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return NewPlain("net/url: invalid userinfo");
  Userinfo user;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Enc::UserPassword);
  if (name.err) return name.err;
  user.username = std::move(name.value);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Enc::UserPassword);
    if (pass.err) return pass.err;
    user.password = std::move(pass.value);
    user.passwordSet = true;
  }
  u.User = std::move(user);
  return nullptr;
}

[[nodiscard]] Err setPath(Url& u, std::string_view p) {
  auto path = unescape(p, Enc::Path);
  if (path.err) return path.err;
  u.Path = std::move(path.value);
  // RawPath is kept only when re-escaping the decoded path would not give the input back. "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b", so RawPath stays "/a%2Fb". "/a%20b" round-trips
  // and leaves RawPath empty.
  u.RawPath = escape(u.Path, Enc::Path) == p ? std::string() : std::string(p);
  return nullptr;
}

[[nodiscard]] Err setFragment(Url& u, std::string_view f) {
  auto frag = unescape(f, Enc::Fragment);
  if (frag.err) return frag.err;
  u.Fragment = std::move(frag.value);
  u.RawFragment = escape(u.Fragment, Enc::Fragment) == f ? std::string() : std::string(f);
  return nullptr;
}

// Takes a URL whose fragment Url::Parse has already cut off. The order matters: the scheme comes
// first, then the query at the first '?', then the authority, then the path, and each step works
// on what the previous one left.
Result<Url> parse(std::string_view raw) {
  if (containsCTL(raw)) return NewPlain("net/url: invalid control character in URL");
  Url u;
  // A lone "*" is taken as a path and nothing more.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = getScheme(raw);
  if (scheme.err) return scheme.err;
  u.Scheme = scheme.value.scheme;
  u.Scheme = ascii::ToLower(u.Scheme);
  std::string_view rest = scheme.value.rest;

  // A single trailing '?' with no other '?' sets ForceQuery and leaves RawQuery empty. Otherwise
  // everything after the first '?' is the raw, undecoded query, so "a?b?" gives "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.Opaque = std::string(rest);
      return u;
    }
    // "a:b/c" would read as a scheme; a relative reference may not start so.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return NewPlain("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Err e = parseAuthority(authority, u)) return e;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  if (Err e = setPath(u, rest)) return e;
  return u;
}

// Removes "." and ".." segments while joining a reference path to a base.
std::string resolvePath(std::string_view base, std::string_view ref) {
  // A relative reference replaces the last segment of the base: base "/a/b/c" with "../d" becomes
  // "/a/b/../d", which the loop reduces to "/a/d". A non-empty result always starts with '/'.
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  // Each element is the text up to the next '/'. A leading '/' yields an empty first element,
  // which makes dst start with "//" until the erase below.
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    // ".." drops the last segment of dst; above the root it stays at "/", so "/../a" gives "/a".
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so a slash is kept: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// The port is split off only when the text after the last ':' is digits or empty, and brackets are
// removed afterwards: "[::1]:80" gives "::1" and "80", while "[::1]" gives "::1" and no port.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// The encoded path: RawPath when it is a valid encoding of Path, else the
// escaped Path.
std::string escapedPath(const Url& u) {
  // A RawPath that no longer decodes to Path, for example after Path was changed, is ignored.
  if (!u.RawPath.empty() && validEncoded(u.RawPath, Enc::Path)) {
    auto p = unescape(u.RawPath, Enc::Path);
    if (!p.err && p.value == u.Path) return u.RawPath;
  }
  // Without this, "*" would come out as "%2A".
  if (u.Path == "*") return "*";
  return escape(u.Path, Enc::Path);
}

// The encoded fragment, in the same way.
std::string escapedFragment(const Url& u) {
  if (!u.RawFragment.empty() && validEncoded(u.RawFragment, Enc::Fragment)) {
    auto f = unescape(u.RawFragment, Enc::Fragment);
    if (!f.err && f.value == u.Fragment) return u.RawFragment;
  }
  return escape(u.Fragment, Enc::Fragment);
}

// Resolves `ref` against `base` (RFC 3986 section 5.2).
Url resolveReference(const Url& base, const Url& ref) {
  // Starts from a copy of the reference and fills in what it lacks from the base.
  Url url = ref;
  if (ref.Scheme.empty()) url.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute or network-path reference: only its dot segments go.
    (void)setPath(url, resolvePath(escapedPath(ref), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A reference with no path and no query keeps the base query, and also the base fragment when it
  // has none of its own. Against "/p?q#f", "" gives "/p?q#f" and "#g" gives "/p?q#g".
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = base.RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = base.Fragment;
      url.RawFragment = base.RawFragment;
    }
  }
  if (ref.Path.empty() && !base.Opaque.empty()) {
    url.Opaque = base.Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = base.Host;
  url.User = base.User;
  (void)setPath(url, resolvePath(escapedPath(base), escapedPath(ref)));
  return url;
}

}  // namespace

// The password is written in clear; Redacted is the form for display. The ':' appears only when
// passwordSet is true, so "u:@h" reads back the same.
std::string Userinfo::String() const {
  std::string s = escape(username, Enc::UserPassword);
  if (passwordSet) s += ":" + escape(password, Enc::UserPassword);
  return s;
}

// The fragment is cut at the first '#' before parsing, and an empty one is dropped, so "a#" reads
// as "a". Errors in the part before '#' quote only that part.
Result<Url> Url::Parse(std::string_view text) {
  auto hash = text.find('#');
  std::string_view u = text.substr(0, hash);
  auto parsed = parse(u);
  if (parsed.err) return urlError("parse", u, parsed.err);
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = text.substr(hash + 1);
  if (frag.empty()) return parsed;
  if (Err e = setFragment(parsed.value, frag)) return urlError("parse", text, e);
  return parsed;
}

Result<Url> Url::ParseRef(std::string_view ref) const {
  auto r = Url::Parse(ref);
  if (r.err) return r.err;
  return resolveReference(*this, r.value);
}

// Writes the scheme, then either the opaque part or the authority and path, then the query and
// fragment. The query goes out as stored, without escaping.
std::string Url::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      // An OmitHost URL with no host and no user gets no "//", so "x:/p" round-trips.
      if (!(OmitHost && Host.empty() && !User)) {
        // "//" goes out only when something follows it, so "http:" with no host, path or user
        // stays "http:".
        if (!Host.empty() || !Path.empty() || User) {
          buf += "//";
          authority = true;
        }
        if (User) {
          buf += User->String();
          buf += '@';
        }
        if (!Host.empty()) buf += escape(Host, Enc::Host);
      }
    }
    std::string path = escapedPath(*this);
    // A rootless path after a host needs a separating '/': host "h" and path "a" give "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // Without an authority, a path starting with "//" would read back as a
    // host; "/." keeps it a path to the same place.
    if (!authority && path.starts_with("//")) buf += "/.";
    if (buf.empty()) {
      // "this:that" as a first segment would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += escapedFragment(*this);
  }
  return buf;
}

std::string Url::Redacted() const {
  // Only the password is hidden and the user name stays. The change goes to a copy, so this URL
  // keeps its password.
  if (!User || !User->passwordSet) return String();
  Url copy = *this;
  copy.User->password = "xxxxx";
  return copy.String();
}

std::string Url::Hostname() const {
  return splitHostPort(Host).first;
}

std::string Url::Port() const {
  return splitHostPort(Host).second;
}

void Url::WriteComponents(json::Writer& w) const {
  // Every field is written, always in this order; User says only whether user information exists.
  w.BeginObject();
  w.Key("Scheme");
  w.String(Scheme);
  w.Key("Opaque");
  w.String(Opaque);
  w.Key("User");
  if (User) {
    // Credentials never leave the process through a JSON form.
    w.BeginObject();
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("Host");
  w.String(Host);
  w.Key("Path");
  w.String(Path);
  w.Key("RawPath");
  w.String(RawPath);
  w.Key("OmitHost");
  w.Bool(OmitHost);
  w.Key("ForceQuery");
  w.Bool(ForceQuery);
  w.Key("RawQuery");
  w.String(RawQuery);
  w.Key("Fragment");
  w.String(Fragment);
  w.Key("RawFragment");
  w.String(RawFragment);
  w.EndObject();
}

Err Url::ReadComponents(const json::Value& v, Url& out, std::string_view field) {
  // An absent value changes nothing. The fields are read into a copy of `out`, which is replaced
  // only when every read succeeds, so a failed read leaves `out` as it was.
  if (!v.HasValue()) return nullptr;
  if (!v.IsObject()) return json::TypeError(v, field, "url.URL");
  Url u = out;
  json::Fields f(v, "URL");
  f.String("Scheme", u.Scheme).String("Opaque", u.Opaque).String("Host", u.Host).String("Path", u.Path);
  f.String("RawPath", u.RawPath).Bool("OmitHost", u.OmitHost).Bool("ForceQuery", u.ForceQuery);
  f.String("RawQuery", u.RawQuery).String("Fragment", u.Fragment).String("RawFragment", u.RawFragment);
  f.Custom("User", [&](const json::Value& user) -> Err {
    if (user.IsNull()) {
      u.User.reset();
      return nullptr;
    }
    if (!user.IsObject()) return json::TypeError(user, "URL.User", "url.Userinfo");
    // The user name and password are never part of the form: an object
    // only says that there is (empty) user information.
    u.User = Userinfo{};
    return nullptr;
  });
  if (f.err()) return f.err();
  out = std::move(u);
  return nullptr;
}

// Escapes text for use as one path segment: "a/b c" gives "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  return escape(s, Enc::PathSegment);
}

std::string SegmentEscape(std::string_view s) {
  // Dot segments are removed when a reference is resolved and by servers;
  // escaped, they are plain names.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escape(s, Enc::PathSegment);
}

std::string MaskedURL(std::string_view raw) {
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string out;
  std::string_view rest = raw;
  if (auto scheme = getScheme(raw); !scheme.err && !scheme.value.scheme.empty()) {
    out += ascii::ToLower(scheme.value.scheme);
    out += ':';
    rest = scheme.value.rest;
    // Opaque data ("mailto:someone@example.org") is all secret.
    if (!rest.empty() && rest[0] != '/') return out + std::string(text::kRedacted);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // User information never shows, password or not.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += "//";
    out += authority;
  }
  // Only words made of lower-case letters, and version markers ("v1"), are
  // kept; identifiers and tokens mix in digits, capitals or punctuation.
  auto plainWord = [](std::string_view seg) {
    if (seg.empty()) return false;
    if (std::all_of(seg.begin(), seg.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return true;
    return seg.size() >= 2 && seg[0] == 'v' &&
           std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  while (!rest.empty()) {
    // A path that does not start with '/' is masked whole.
    if (rest.front() != '/') {
      out += '/';
      out += text::kRedacted;
      break;
    }
    rest.remove_prefix(1);
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A trailing '/' is kept as is; an empty segment in the middle, as in "a//b", is not a plain
    // word and is masked.
    if (slash == std::string_view::npos && seg.empty()) {
      out += '/';
      break;
    }
    // Masking stops at the first segment that is not a plain word, and everything after it is left
    // out.
    if (!plainWord(seg)) {
      out += '/';
      out += text::kRedacted;
      break;
    }
    out += '/';
    out += seg;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return out;
}

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address and zone of an IPv6 host, brackets removed ("%25" or "%"
// before the zone); nullopt when `host` is no IPv6 address.
std::optional<std::pair<std::string, std::string>> splitIPv6(std::string_view host) {
  // Brackets are optional, and a ':' is required. The zone may follow "%25" or a bare '%', must
  // not be empty, and may use only letters, digits, '-', '_', '.' and '~'. inet_pton then checks
  // the address, so "[fe80::1%25en0]" gives "fe80::1" and "en0".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') == std::string_view::npos) return std::nullopt;
  std::string_view zone;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    zone = host.substr(pct + 1);
    if (zone.starts_with("25")) zone.remove_prefix(2);
    host = host.substr(0, pct);
    const bool plain = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
      return isAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
    });
    if (!plain) return std::nullopt;
  }
  in6_addr addr{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return std::nullopt;
  return std::make_pair(std::string(host), std::string(zone));
}

}  // namespace

// Accepts an IPv6 address, bracketed or not and with an optional zone, or a host name or
// dotted-quad IPv4 address; ports and user information are refused. A name may end in one '.' and
// be at most 253 characters. Its labels are 1 to 63 letters, digits, '-' or '_', and none may
// start or end with '-'.
[[nodiscard]] Err CheckHost(std::string_view host) {
  if (host.empty()) return NewPlain("empty host name");
  // What comes before "@" may be a password: it is not repeated.
  if (host.find('@') != std::string_view::npos) return NewPlain("user information (\"...@\") in host name");
  for (char c : host) {
    if (!isAlnum(static_cast<unsigned char>(c)) && !oneOf(static_cast<unsigned char>(c), ".-_:[]%")) {
      return NewPlain(text::Sprintf("invalid character %q in host name %q", std::string(1, c), host));
    }
  }
  if (host.front() == '[' || host.find(':') != std::string_view::npos) {
    if (splitIPv6(host)) return nullptr;
    // With one ':' and no brackets, the text is taken for a host and port, as in
    // "example.com:8080".
    if (host.front() != '[' && std::count(host.begin(), host.end(), ':') == 1) {
      return NewPlain(text::Sprintf("%q holds a port, which is not part of a host name", host));
    }
    return NewPlain(text::Sprintf("%q is not an IPv6 address", host));
  }
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return NewPlain("host name longer than 253 characters");
  std::string_view last;
  for (std::string_view rest = name;;) {
    const auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) return NewPlain(text::Sprintf("empty label in host name %q", host));
    if (label.size() > 63) return NewPlain("label of more than 63 characters in host name");
    for (char c : label) {
      if (!isAlnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return NewPlain(text::Sprintf("invalid character %q in host name %q", std::string(1, c), host));
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return NewPlain(text::Sprintf("label starting or ending with \"-\" in host name %q", host));
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // A name whose last label is a number would be read as an IPv4 address
  // ("10.1", "2130706433"): only the dotted-quad form is taken.
  if (isDigits(last)) {
    in_addr addr{};
    if (::inet_pton(AF_INET, std::string(name).c_str(), &addr) != 1 || name.size() != host.size()) {
      return NewPlain(text::Sprintf("%q is not an IPv4 address (four numbers 0 to 255)", host));
    }
  }
  return nullptr;
}

// IPv6 hosts are bracketed and their zone is re-escaped as "%25": "fe80::1%en0" and 443 give
// "[fe80::1%25en0]:443". Other hosts are joined as given, without checks.
std::string JoinHostPort(std::string_view host, int64_t port) {
  if (auto v6 = splitIPv6(host)) {
    std::string out = "[" + v6->first;
    if (!v6->second.empty()) out += "%25" + v6->second;
    return out + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

void FormatValue(std::string& out, const text::Spec& spec, const Url& u) {
  // %#v prints every field in Go syntax but shows User only as present or absent; every other verb
  // formats the Redacted string with '#' and '+' cleared.
  if (spec.verb == 'v' && spec.sharp) {
    out += text::Sprintf(
        "url.URL{Scheme:%q, Opaque:%q, User:%s, Host:%q, Path:%q, RawPath:%q, OmitHost:%t, ForceQuery:%t, "
        "RawQuery:%q, Fragment:%q, RawFragment:%q}",
        u.Scheme, u.Opaque, u.User ? "&url.Userinfo{}" : "(*url.Userinfo)(nil)", u.Host, u.Path, u.RawPath, u.OmitHost,
        u.ForceQuery, u.RawQuery, u.Fragment, u.RawFragment);
    return;
  }
  text::Spec s = spec;
  s.sharp = false;
  s.plus = false;
  text::Arg(u.Redacted()).Format(out, s);
}

std::string_view GoTypeName(const Url*) {
  return "url.URL";
}

}  // namespace tarn
