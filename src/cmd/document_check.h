// The offline checks of a backup document, part by part, each over its
// member of the JSON text: what a service would refuse or what would lose
// data, each problem with its JSON path. `validate` runs them from the
// table of parts.
//
// Thread-safety: a DocumentChecker belongs to one check.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "core/text/format.h"
#include "core/types/url.h"
#include "core/types/uuid.h"

namespace tarn::cmd {

struct DocumentProblem {
  std::string path;
  std::string text;
};

class DocumentChecker {
 public:
  std::vector<DocumentProblem> problems;

  void add(std::string path, std::string text) { problems.push_back({std::move(path), std::move(text)}); }

  // A URL the service can reach: absolute, http or https, with a host.
  void url(const json::Value& v, const std::string& path) {
    if (!v.IsString()) return;
    const std::string text = v.AsString();
    if (text.empty()) return;
    auto [u, err] = Url::Parse(text);
    if (err || (u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) {
      // The value may hold credentials: only its path is named.
      add(path, "invalid URL (an absolute http or https URL is needed)");
    }
  }

  // A UUID identifier; gives its canonical text ("" when absent or bad).
  std::string uuid(const json::Value& v, const std::string& path) {
    if (!v.HasValue()) return "";
    if (!v.IsString()) {
      add(path, "invalid UUID (not a text)");
      return "";
    }
    auto [id, err] = Uuid::Parse(v.AsString());
    if (err) {
      add(path, text::Sprintf("invalid UUID %q", v.AsString()));
      return "";
    }
    return id.String();
  }

  // Records an identifier of a part; a second use is a problem.
  void unique(std::map<std::string, std::string>& seen, const std::string& id, const std::string& path) {
    if (id.empty()) return;
    auto [it, fresh] = seen.emplace(id, path);
    if (!fresh) add(path, text::Sprintf("duplicate identifier %s (first at %s)", id, it->second));
  }
};

// Each part's check of its member `member` of a document, at the JSON path
// `path` ("$.tenants"); an absent member is a value without one. Gives the
// number of entries the member holds (absent list entries left out).
size_t CheckProxy(const json::Value& member, const std::string& path, DocumentChecker& c);
size_t CheckDestinations(const json::Value& member, const std::string& path, DocumentChecker& c);
size_t CheckStorages(const json::Value& member, const std::string& path, DocumentChecker& c);
size_t CheckCommander(const json::Value& member, const std::string& path, DocumentChecker& c);
size_t CheckTenants(const json::Value& member, const std::string& path, DocumentChecker& c);

// The tenants' check one entry at a time, for a list read in pieces:
// CheckTenants gives each element of the list to Entry.
class TenantsCheck {
 public:
  // `path`: the list's ("$.tenants").
  TenantsCheck(std::string path, DocumentChecker& c) : base_(std::move(path)), c_(c) {}
  // The next element, absent ones included.
  void Entry(const json::Value& entry);
  // The present entries so far.
  size_t count() const { return count_; }

 private:
  // The identifiers seen, as bytes, with the index of the element that
  // used each first: a list of any length is checked with a few dozen
  // bytes per tenant.
  struct BytesHash {
    size_t operator()(const Uuid::Bytes& b) const {
      uint64_t x = 0, y = 0;
      std::memcpy(&x, b.data(), 8);
      std::memcpy(&y, b.data() + 8, 8);
      return static_cast<size_t>(x ^ (y * 0x9E3779B97F4A7C15ull));
    }
  };
  std::string base_;
  DocumentChecker& c_;
  std::unordered_map<Uuid::Bytes, size_t, BytesHash> ids_;
  size_t index_ = 0;
  size_t count_ = 0;
};

}  // namespace tarn::cmd
