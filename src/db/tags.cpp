// The `db` and `json` tags of described fields, read once per field when a
// record's description is built, so that the walks only look at flags.
#include "core/text/ascii.h"
#include "db/describe.h"
#include "db/internal.h"

namespace tarn::db {

namespace {

// Splits a tag at commas into its elements (empty elements included).
template <typename F>
void forEachElement(std::string_view tag, F&& f) {
  // Every piece is reported, so "a,,b" gives "a", "", "b", and an empty tag gives a single empty
  // element.
  size_t start = 0;
  for (;;) {
    size_t comma = tag.find(',', start);
    f(tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

Tag tagOf(std::string_view element) {
  const std::string e = ascii::ToLower(element);
  if (e.empty()) return Tag::Empty;
  if (e == "key") return Tag::Key;
  if (e == "index") return Tag::Index;
  if (e == "mandatory") return Tag::Mandatory;
  if (e == "omitempty") return Tag::OmitEmpty;
  if (e == "-" || e == "_") return Tag::Skip;
  if (e == "redacted") return Tag::Redacted;
  if (e == "ptr" || e == "pointer") return Tag::Pointer;
  return Tag::Other;
}

FieldTags parseTags(const FieldInfo& f) {
  FieldTags tags;
  tags.key = ascii::ToLower(f.name);
  // True when "key" appears anywhere in the lowercased db text, not only as a whole element.
  tags.keyInText = ascii::ToLower(f.db).find("key") != std::string::npos;
  bool dbRedacted = false;
  forEachElement(f.db, [&](std::string_view e) {
    const Tag tag = tagOf(e);
    // Every element is kept in order with its original spelling, whatever its kind.
    tags.elements.push_back(TagElement{tag, e});
    switch (tag) {
      case Tag::Index:
        tags.index = true;
        break;
      case Tag::Mandatory:
        tags.mandatory = true;
        break;
      case Tag::OmitEmpty:
        tags.omitEmpty = true;
        break;
      case Tag::Skip:
        tags.skip = true;
        break;
      case Tag::Pointer:
        tags.pointer = true;
        break;
      case Tag::Redacted:
        dbRedacted = true;
        break;
      case Tag::Empty:
      case Tag::Key:
      case Tag::Other:
        break;
    }
  });
  forEachElement(f.json, [&](std::string_view e) {
    const std::string l = ascii::ToLower(e);
    // Options and empty pieces are skipped and any other element becomes the name, so the last one
    // wins; "Name,omitempty" gives "Name" as written.
    if (l == "-" || l == "string" || l == "omitempty" || l.empty()) return;
    if (l == "redacted") {
      tags.jsonRedacted = true;
      return;
    }
    tags.jsonName = e;
  });
  // A db redacted element always hides the field; a json redacted one hides it only together with
  // index.
  tags.hidden = dbRedacted || (tags.index && tags.jsonRedacted);
  return tags;
}

}  // namespace

RecordInfo WithTags(RecordInfo info) {
  for (auto& f : info.fields) f.tags = parseTags(f);
  return info;
}

}  // namespace tarn::db
