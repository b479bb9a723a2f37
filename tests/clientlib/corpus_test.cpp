// Every reader of this folder's records against hostile input.
#include <gtest/gtest.h>

#include "clientlib/commander.h"
#include "clientlib/tenant.h"
#include "core/types/crypto_algorithm.h"
#include "core/types/type_registry.h"
#include "support/record_readers.h"

namespace tc = tarn::tarnclient;

namespace {

// This is the interface the type registry below is built on: a type name and a reader from JSON
// text.
struct Base {
  virtual ~Base() = default;
  virtual std::string GetType() const = 0;
  virtual tarn::Err UnmarshalJSON(std::string_view payload) = 0;
};

// Registers under "tenant" and delegates reading to the client's Tenant record.
struct TenantRecord : Base {
  std::string GetType() const override { return "tenant"; }
  tarn::Err UnmarshalJSON(std::string_view payload) override { return tenant.UnmarshalJSON(payload); }
  tc::Tenant tenant;
};

}  // namespace

TEST(HostileInput, ClientRecordReaders) {
  // The registry is static so that the capture-less lambda in the readers table can reach it.
  static tarn::TypeRegistry<Base> registry;
  registry.Add<TenantRecord>();
  // Each entry has a name, a function that returns the reader's error for a given text, and a flag
  // that is passed along to the check.
  std::vector<tarn::testing::Reader> readers = {
      {"json::Parse", [](std::string_view s) { return tarn::json::Parse(s).err; }, true},
      // "id" must be a UUID, which some corpus objects have otherwise.
      {"Tenant", [](std::string_view s) { return tc::Tenant().UnmarshalJSON(s); }, false},
      {"TenantAuth",
       [](std::string_view s) {
         // TenantAuth reads an already parsed value, so the text is parsed first and a parse
         // failure is returned unchanged.
         auto [v, err] = tarn::json::Parse(s);
         return err ? err : tc::TenantAuth().ReadJSON(v);
       },
       false},
      {"Commander", [](std::string_view s) { return tc::Commander().UnmarshalJSON(s); }, false},
      {"GoogleCredentials", [](std::string_view s) { return tc::GoogleCredentials().UnmarshalJSON(s); }, false},
      {"GoogleDialogFlow", [](std::string_view s) { return tc::GoogleDialogFlow().UnmarshalJSON(s); }, true},
      {"CryptoAlgorithm",
       [](std::string_view s) {
         tarn::CryptoAlgorithm a{};
         return tarn::UnmarshalJSON(s, a);
       },
       false},
      {"TypeRegistry", [](std::string_view s) { return registry.Decode(s).err; }, false},
  };
  // This is a well-formed record with a UUID id, a null field, numbers in exponent and decimal
  // form, and nested objects that carry a type. It is handed to the check together with the
  // readers.
  const std::string sample =
      R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","messaging":{"a":[1e3,1.50]},"contact":null,)"
      R"("commander":{"type":"commander","dialogflow":{}},"auth":{"type":"basic"}})";
  tarn::testing::CheckReadersAgainstHostileInput(readers, sample);
}
