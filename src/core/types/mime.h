// The system's MIME type table, read from /etc/mime.types: a type's known
// extensions and an extension's type. The system table is loaded once, on
// first use, and is safe to read from several threads.
//
// Thread-safety: a MimeTable is immutable once loaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"

namespace tarn::mime {

class MimeTable {
 public:
  // An empty table.
  MimeTable() = default;
  // Reads a mime.types file ("type ext ext ..." lines, "#" comments); a file
  // that cannot be read gives an empty table.
  static MimeTable FromFile(const std::string& path);
  // Reads mime.types text.
  static MimeTable FromText(std::string_view text);

  // The extensions known for a media type, each with its leading ".", in
  // ascending order. The type is read as a media type (parameters dropped,
  // letter case ignored); an empty or malformed type fails.
  Result<std::vector<std::string>> ExtensionsByType(std::string_view type) const;
  // The type of an extension such as ".html" (matched as given, then in
  // lower case); text types get "; charset=utf-8". Empty when unknown.
  std::string TypeByExtension(std::string_view ext) const;

 private:
  void add(std::string_view type, std::string_view ext);

  std::map<std::string, std::vector<std::string>> extensions_;  // type -> sorted extensions
  std::map<std::string, std::string> types_;                    // extension -> type
  std::map<std::string, std::string> typesLower_;               // lower-cased extension -> type
};

// The system table (/etc/mime.types), loaded lazily once.
const MimeTable& System();
// Shorthands for System().
Result<std::vector<std::string>> ExtensionsByType(std::string_view type);
std::string TypeByExtension(std::string_view ext);

// Parses a media type "type/subtype; name=value": gives the lower-cased
// type and the parameters (names lower-cased). Fails with "mime: no media
// type" for an empty text and "mime: expected slash after first token" (and
// the like) for a malformed one.
Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v);

}  // namespace tarn::mime
