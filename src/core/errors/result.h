// A value beside an error, for operations that give a result or fail.
//
//   auto [config, err] = ReadConfigFrom(options);
//   if (err) ...
#pragma once

#include <utility>

#include "core/errors/errors.h"

namespace tarn {

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Err err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Err e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Err e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace tarn
