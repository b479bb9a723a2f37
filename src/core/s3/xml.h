// A small XML reader for the answers of S3: ListObjectsV2,
// ListMultipartUploads, InitiateMultipartUpload, CompleteMultipartUpload
// and Error. It reads elements, their text (entity and character
// references decoded, CDATA kept as is) and skips the declaration,
// comments, processing instructions and attributes. It does not read a
// DOCTYPE (no entity definitions, so no entity expansion), and it limits
// the depth of nesting; anything else it does not understand is a failure.
//
// Thread-safety: values only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"

namespace tarn::s3::xml {

// One element: its local name (a namespace prefix is dropped), its own text
// and its child elements in order.
struct Element {
  std::string name;
  std::string text;
  std::vector<Element> children;

  // The first child named `name`, or null.
  const Element* Child(std::string_view name) const;
  // The text of the first child named `name`; empty when there is none.
  std::string ChildText(std::string_view name) const;
  // Every child named `name`, in order.
  std::vector<const Element*> Children(std::string_view name) const;
};

// The deepest nesting of elements accepted.
inline constexpr int kMaxDepth = 32;

// Parses a document into its root element.
Result<Element> Parse(std::string_view document);

}  // namespace tarn::s3::xml
