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
#include <memory>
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
};

// The single slots' checks of their member `member` of a document, at the
// JSON path `path` ("$.proxy"); an absent member is a value without one.
// Give the number of entries the member holds.
size_t CheckProxy(const json::Value& member, const std::string& path, DocumentChecker& c);
size_t CheckCommander(const json::Value& member, const std::string& path, DocumentChecker& c);

// A list part's check, one entry at a time, so that a list read in pieces
// is checked as it passes. What it keeps per entry is the entry's
// identifier and index, for the duplicate check.
class ListCheck {
 public:
  // `path`: the list's ("$.tenants").
  ListCheck(std::string path, DocumentChecker& c) : base_(std::move(path)), c_(c) {}
  virtual ~ListCheck() = default;
  ListCheck(const ListCheck&) = delete;
  ListCheck& operator=(const ListCheck&) = delete;

  // The next element, absent (null) ones included: an object is checked,
  // an element of another kind is a problem.
  void Entry(const json::Value& entry);
  // The present entries so far.
  size_t count() const { return count_; }

 protected:
  // A present entry that is an object: the list's element `index`, at
  // `path` ("$.tenants[3]").
  virtual void object(const json::Value& entry, const std::string& path, size_t index) = 0;

  // Records that the element `index` uses the identifier `key` (written
  // `id`); a second use is a problem at `path`, naming the first.
  template <typename Map>
  void unique(Map& seen, const typename Map::key_type& key, const std::string& id, const std::string& path,
              size_t index) {
    auto [it, fresh] = seen.emplace(key, index);
    if (!fresh) c_.add(path, text::Sprintf("duplicate identifier %s (first at %s[%d].id)", id, base_, it->second));
  }

  std::string base_;
  DocumentChecker& c_;

 private:
  size_t index_ = 0;
  size_t count_ = 0;
};

// The checks of the lists, by part.
std::unique_ptr<ListCheck> DestinationsCheck(std::string path, DocumentChecker& c);
std::unique_ptr<ListCheck> StoragesCheck(std::string path, DocumentChecker& c);
std::unique_ptr<ListCheck> TenantsCheck(std::string path, DocumentChecker& c);

}  // namespace tarn::cmd
