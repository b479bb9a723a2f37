// Reading the service's list answers, {"data":[...]}: an absent or null
// "data" is an empty list, a null element is skipped, and any failure
// (including a record reader's) is "error.json.unmarshal" around it.
#pragma once

#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/json/reader.h"

namespace tarn::tarnclient::detail {

// Whether `held` (a list read from the service) holds the entry `id` with
// the written form `mine`, the order of object members aside.
template <typename T, typename Id>
inline bool HoldsAsSent(const std::vector<T>& held, const Id& id, std::string_view mine) {
  for (const auto& entry : held) {
    if (entry.ID != id) continue;
    auto [theirs, err] = entry.MarshalJSON();
    return !err && json::Same(mine, theirs);
  }
  return false;
}

// Reads {"data":[...]} with each element read by the record's own reader.
template <typename T, typename ReadFn>
inline Result<std::vector<T>> ReadDataList(std::string_view body, std::string_view record, ReadFn read) {
  auto [root, err] = json::Parse(body);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  if (!root.IsObject() && !root.IsNull()) {
    return errors::JSONUnmarshal.Wrap(json::TypeError(root, "", record));
  }
  json::Value data = root.Find("data");
  std::vector<T> out;
  if (!data.HasValue()) return out;
  if (!data.IsArray()) return errors::JSONUnmarshal.Wrap(json::TypeError(data, "data", record));
  // One allocation of the final size: growing by doubling would hold the old
  // and the new array at once, twice the list's size for large services.
  out.reserve(data.Size());
  Err failure;
  data.ForEachElement([&](const json::Value& element) {
    if (element.IsNull()) return true;
    T item;
    if (Err e = read(item, element)) {
      failure = e;
      return false;
    }
    out.push_back(std::move(item));
    return true;
  });
  if (failure) return errors::JSONUnmarshal.Wrap(failure);
  return out;
}

}  // namespace tarn::tarnclient::detail
