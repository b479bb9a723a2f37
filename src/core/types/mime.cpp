// The MIME table is read the way web servers read mime.types: one type per
// line followed by its extensions; a later line claiming an extension takes
// it over, and a type collects every extension listed for it.
#include "core/types/mime.h"
#include "core/text/ascii.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tarn::mime {

namespace {

// Separators that end a token; inside a quoted value, a backslash before one of them gives the
// character itself.
bool isTSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

// Printable ASCII from '!' to '~' minus the separators; space, controls, DEL and bytes from 0x80
// end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the leading token off `s`.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view s) {
  // An empty token means `s` starts with a non-token character; the rest is then `s` unchanged,
  // which callers check for.
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A quoted string or a token; gives the value and the rest, or nothing.
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    auto [tok, rest] = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::make_pair(std::string(tok), rest);
  }
  // Quoted form: a backslash before a separator yields that separator, and a backslash before
  // anything else stays in the value. CR, LF or a missing closing quote fail, and the rest starts
  // just after the closing quote.
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::make_pair(value, s.substr(i + 1));
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

// A lone token with no slash, such as "text", passes; after a slash, a non-empty subtype must end
// the text.
[[nodiscard]] Err checkMediaType(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return NewPlain("mime: no media type");
  if (rest.empty()) return nullptr;
  if (rest[0] != '/') return NewPlain("mime: expected slash after first token");
  auto [sub, rest2] = consumeToken(rest.substr(1));
  if (sub.empty()) return NewPlain("mime: expected token after slash");
  if (!rest2.empty()) return NewPlain("mime: unexpected content after media subtype");
  return nullptr;
}

}  // namespace

// The base is the text before the first ';', trimmed and lower-cased. Each parameter is ';' then
// name '=' value, with whitespace allowed around each part. Values keep their case, but names are
// compared after lower-casing, so "a=1; A=2" fails as a duplicate. "Text/HTML; Charset=utf-8"
// gives "text/html" and charset=utf-8.
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v) {
  auto semi = v.find(';');
  std::string base = ascii::ToLower(trim(v.substr(0, semi)));
  if (Err e = checkMediaType(base)) return e;
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  rest = trimLeft(rest);
  while (!rest.empty()) {
    if (rest[0] != ';') return NewPlain("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto [key, afterKey] = consumeToken(rest);
    afterKey = trimLeft(afterKey);
    if (key.empty() || afterKey.empty() || afterKey[0] != '=') return NewPlain("mime: invalid media parameter");
    auto value = consumeValue(trimLeft(afterKey.substr(1)));
    if (!value) return NewPlain("mime: invalid media parameter");
    std::string name = ascii::ToLower(key);
    if (params.count(name)) return NewPlain("mime: duplicate parameter name");
    params[name] = value->first;
    rest = trimLeft(value->second);
  }
  return std::make_pair(base, params);
}

// A type that ParseMediaType rejects is skipped without notice. The stored type is the text as
// given, with case and parameters kept, and each extension keeps only its latest type in both the
// exact and the lower-cased map.
void MimeTable::add(std::string_view type, std::string_view ext) {
  auto parsed = ParseMediaType(type);
  if (parsed.err) return;
  const std::string& justType = parsed.value.first;
  std::string full(type);
  // Text types are served as UTF-8 unless the table says otherwise.
  if (justType.rfind("text/", 0) == 0 && !parsed.value.second.count("charset")) full += "; charset=utf-8";
  types_[std::string(ext)] = full;
  typesLower_[ascii::ToLower(ext)] = full;
  auto& exts = extensions_[justType];
  // Extensions sit under the lower-cased base type. The find check keeps the list free of repeats,
  // and upper_bound keeps it sorted.
  if (std::find(exts.begin(), exts.end(), ext) == exts.end()) {
    exts.insert(std::upper_bound(exts.begin(), exts.end(), ext), std::string(ext));
  }
}

MimeTable MimeTable::FromText(std::string_view text) {
  MimeTable table;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    // Lines are split on whitespace, which also drops a trailing carriage return; an empty line,
    // or one whose first field starts with '#', is skipped.
    if (!(fields >> type) || type[0] == '#') continue;
    std::string ext;
    while (fields >> ext) {
      // A field starting with '#' ends the line; each extension gets a leading '.'.
      if (ext[0] == '#') break;
      table.add(type, "." + ext);
    }
  }
  return table;
}

MimeTable MimeTable::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return FromText(text.str());
}

Result<std::vector<std::string>> MimeTable::ExtensionsByType(std::string_view type) const {
  auto parsed = ParseMediaType(type);
  if (parsed.err) return parsed.err;
  auto it = extensions_.find(parsed.value.first);
  // A well-formed but unknown type gives an empty list, not an error.
  if (it == extensions_.end()) return std::vector<std::string>{};
  return it->second;
}

std::string MimeTable::TypeByExtension(std::string_view ext) const {
  // The exact spelling is tried first, so a table listing ".Z" and ".z" keeps them apart; the
  // lower-cased map then answers other spellings with whichever type was added last.
  if (auto it = types_.find(std::string(ext)); it != types_.end()) return it->second;
  if (auto it = typesLower_.find(ascii::ToLower(ext)); it != typesLower_.end()) return it->second;
  return {};
}

const MimeTable& System() {
  // Loaded on first use; the static's initialisation is thread-safe.
  static const MimeTable table = MimeTable::FromFile("/etc/mime.types");
  return table;
}

Result<std::vector<std::string>> ExtensionsByType(std::string_view type) {
  return System().ExtensionsByType(type);
}

std::string TypeByExtension(std::string_view ext) {
  return System().TypeByExtension(ext);
}

}  // namespace tarn::mime
