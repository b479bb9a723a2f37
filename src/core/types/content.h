// One piece of content: what a storage uploads and what an HTTP download
// answers with.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/types/url.h"

namespace tarn {

// A cookie sent when the content is fetched (or received with it).
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  // The "name=value" form of a request's Cookie header.
  std::string String() const { return Name + "=" + Value; }
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// Header name to values, as sent or received.
using Headers = std::map<std::string, std::vector<std::string>>;

struct Content {
  std::string Type;             // MIME type text
  std::string Name;             // file name
  std::optional<Url> URL;       // where it can be fetched; may be absent
  int64_t Length = 0;           // byte count
  std::string Data;             // the bytes when held in memory; may be empty
  tarn::Headers Headers;        // sent when the content is fetched
  std::vector<Cookie> Cookies;  // sent when the content is fetched

  // The first value of header `name` (matched without regard to case), or "".
  std::string Header(std::string_view name) const;
};

}  // namespace tarn
