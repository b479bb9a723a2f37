// How a Storage is kept in the key-value store: the fields the structured
// write stores and reads back. The provider objects and the logger are not
// fields; the default flag is kept apart, under "config:default:storage".
// This is the only place that tells the store about Storage.
#include "db/describe.h"
#include "storage/storage.h"

template <>
struct tarn::db::Describe<tarn::storage::Storage> {
  using S = tarn::storage::Storage;
  static constexpr std::string_view name = "Storage";
  static constexpr auto fields =
      std::make_tuple(db::field("ID", &S::ID, "key"), db::field("Name", &S::Name, "index", "name"),
                      db::field("Default", &S::Default, "-"), db::field("Proxy", &S::Proxy, "omitempty"),
                      db::field("PurgeDelay", &S::PurgeDelay), db::field("Provider", &S::Provider, "index", "provider"),
                      db::field("Config", &S::Config));
};

template <>
const tarn::db::TypeInfo& tarn::db::TypeOf<tarn::storage::Storage>() {
  return db::BuildTypeOf<storage::Storage>();
}
