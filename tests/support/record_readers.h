// The record readers checked against hostile input, by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace tarn::testing {

struct Reader {
  std::string name;
  std::function<tarn::Err(std::string_view)> read;
  // Whether the reader accepts every JSON object (members it does not know
  // are ignored, and nothing is required).
  bool acceptsAnyObject = false;
};

// Checks each reader against the conformance corpus, truncations of
// `sample` (a document every reader of the list accepts or not) and deep
// nesting: nothing crashes, n_ files are refused, and y_ objects are
// accepted by the readers that accept any object.
void CheckReadersAgainstHostileInput(const std::vector<Reader>& readers, const std::string& sample);

}  // namespace tarn::testing
