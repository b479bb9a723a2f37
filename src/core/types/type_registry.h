// A registry of polymorphic record types by type key, from which a JSON
// payload is decoded into a new record of the type its discriminator member
// names.
//
// `Base` is the records' common base class; it must offer
//   std::string GetType() const;                 // the type key
//   Err UnmarshalJSON(std::string_view payload); // the record's own reader
// and every registered type must be default-constructible.
//
// Decoding: the payload is parsed as a JSON object of raw members (a failure
// is returned unchanged); for each discriminator name in turn, when a member
// of exactly that name is present, its raw text with every leading and
// trailing double quote removed becomes the type (the last present name
// wins; nothing else is unescaped, so null gives "null"). An empty type fails
// with "Missing JSON Property \"type\"", an unknown one with
// "Unsupported Type \"<type>\"" (plain errors); otherwise a new record of the
// registered type reads the whole payload (its failure is returned
// unchanged).
//
// Thread-safety: fill the registry before sharing it; afterwards concurrent
// reads (Decode, Keys) need no lock.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/json/reader.h"
#include "core/text/format.h"

namespace tarn {

namespace detail {
// The raw text of the last member named exactly `name`, stripped of leading
// and trailing double quotes, or nothing when no member has that name.
std::optional<std::string> DiscriminatorText(const json::Value& object, std::string_view name);
// Parses `payload` as an object of raw members; other JSON values fail with
// a type error as decoding into a map would.
Result<json::Value> ParseRawObject(std::string_view payload);
}  // namespace detail

template <typename Base>
class TypeRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Base>()>;

  // Registers each type under the key its GetType gives; a later
  // registration under the same key replaces the earlier one.
  template <typename... T>
  void Add() {
    (addOne<T>(), ...);
  }
  // Registers a factory under an explicit key.
  void Add(std::string key, Factory make) { types_[std::move(key)] = std::move(make); }

  // A new zero record of the type registered under `key`, or null.
  std::shared_ptr<Base> New(std::string_view key) const {
    auto it = types_.find(key);
    return it == types_.end() ? nullptr : it->second();
  }
  bool Has(std::string_view key) const { return types_.find(key) != types_.end(); }
  // The registered keys in ascending order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(types_.size());
    for (const auto& [k, _] : types_) keys.push_back(k);
    return keys;
  }
  size_t Size() const { return types_.size(); }

  // Decodes `payload` into a new record chosen by the discriminator members.
  Result<std::shared_ptr<Base>> Decode(std::string_view payload,
                                       const std::vector<std::string>& discriminators = {"type"}) const {
    auto [object, err] = detail::ParseRawObject(payload);
    if (err) return err;
    std::string type;
    for (const auto& name : discriminators) {
      if (auto text = detail::DiscriminatorText(object, name)) type = std::move(*text);
    }
    if (type.empty()) return NewPlain("Missing JSON Property \"type\"");
    auto record = New(type);
    if (!record) return NewPlain(text::Sprintf("Unsupported Type \"%s\"", type));
    if (Err e = record->UnmarshalJSON(payload)) return e;
    return record;
  }

 private:
  template <typename T>
  void addOne() {
    T probe;
    types_[std::string(probe.GetType())] = [] { return std::shared_ptr<Base>(std::make_shared<T>()); };
  }

  std::map<std::string, Factory, std::less<>> types_;
};

}  // namespace tarn
