// The structured write and read against a real redis-server, inspected with
// HGETALL, GET and SCAN.
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db_fixture.h"

namespace tarn::db::testing {

// ---- test records ----

struct Inner {
  std::string Label;
  int32_t Count = 0;
  // Defaulted equality lets the tests compare whole records that were read back.
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Plugin {
  std::string Kind;
  std::string Secret;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// One field of every kind the layer stores.
struct EveryKind {
  Uuid ID;
  std::string Name;
  bool Flag = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  Url Link;
  Time When;
  Timestamp Stamp;
  Duration Wait;
  Inner Nested;
  // Stored flattened under ref:label and ref:count, the same way as Nested.
  std::shared_ptr<Inner> Ref;
  std::optional<Url> RefURL;
  std::optional<Time> RefTime;
  std::optional<Duration> RefWait;
  std::optional<Timestamp> RefStamp;
  std::vector<std::string> Words;
  std::vector<bool> Bits;
  std::vector<int16_t> Shorts;
  std::vector<uint64_t> Bigs;
  std::vector<double> Ratios;
  std::vector<float> Floats;
  std::vector<Inner> Items;
  std::vector<std::shared_ptr<Inner>> ItemRefs;
  std::array<int32_t, 3> Triple{};
  std::map<std::string, std::string> Labels;
  // Any fields store a :type entry with the record's name beside its fields. They read back only
  // through a TypeRegistry that holds that type.
  Any Extra;
  Any ExtraRef;
  // An empty optional is stored as the text nil, and reading it back empties the target even if it
  // held a value.
  std::optional<std::vector<std::string>> Maybe;
  std::optional<std::map<std::string, std::string>> MaybeMap;
  std::string Token;
};

// The shape of the storage record.
struct StorageLike {
  Uuid ID;
  std::string Name;
  bool Default = false;
  std::optional<Url> Proxy;
  Duration PurgeDelay;
  std::string Provider;
  std::optional<std::map<std::string, std::string>> Config;
  std::shared_ptr<Inner> Uploader;
  std::shared_ptr<Inner> Purger;
  // Tagged "-", so it is neither stored nor read.
  log::Logger Logger;
};

struct Slack {
  std::string ID;
  std::string Topic;
  std::string Webhook;
};

// Records for the edge cases.
struct Tagged {
  std::string ID;
  std::string Hidden;    // index and "-"
  std::string Optional;  // omitempty
  std::string Required;  // mandatory
  int64_t Count = 0;     // index
  bool On = false;       // index
  std::string Secret;    // index, json redacted
  std::string Ignored;   // unknown tag element
};

struct Floaty {
  std::string ID;
  double Ratio = 0;
};

struct Counters {
  std::string ID;
  std::map<std::string, uint32_t> Hits;
  std::map<std::string, std::shared_ptr<Inner>> Refs;
};

struct AllSkipped {
  std::string ID;
};

struct NoKey {
  std::string First;
  std::string Second;
};

struct Flags {
  std::string ID;
  bool B = false;
  int8_t Small = 0;
  uint8_t USmall = 0;
  int64_t Big = 0;
  std::vector<bool> Bits;
  std::vector<int32_t> Nums;
  std::vector<std::string> Texts;
  std::vector<std::string> Omitted;
  std::map<std::string, std::string> Tags;
  std::map<std::string, std::string> OmittedTags;
  Any Thing;
};

// Whole records, lists and maps redacted.
struct Vault {
  std::string ID;
  Inner Creds;
  std::vector<Inner> Keys;
  std::map<std::string, std::string> Tokens;
  std::shared_ptr<Inner> Backup;
};

struct Mandatory {
  std::string ID;
  Uuid Owner;
  std::string Name;
};

}  // namespace tarn::db::testing

namespace tarn::db {
using namespace tarn::db::testing;

template <>
struct Describe<Inner> {
  // Describe gives each record a name and its fields. The hash entry name is the field name
  // lower-cased, so Label becomes label, and the key segment is the record name lower-cased plus
  // "s", so Inner becomes inners.
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("Label", &Inner::Label), field("Count", &Inner::Count));
};
template <>
struct Describe<Plugin> {
  static constexpr std::string_view name = "Plugin";
  // Secret is redacted: it is stored and read back as usual, but the log shows REDACTED instead of
  // its text.
  static constexpr auto fields =
      std::make_tuple(field("Kind", &Plugin::Kind), field("Secret", &Plugin::Secret, "redacted"));
};
template <>
struct Describe<EveryKind> {
  // The name EveryKind gives the key segment everykinds. ID keys the record, and Name has an index
  // called name.
  static constexpr std::string_view name = "EveryKind";
  static constexpr auto fields = std::make_tuple(
      field("ID", &EveryKind::ID, "key"), field("Name", &EveryKind::Name, "index", "name"),
      field("Flag", &EveryKind::Flag), field("I8", &EveryKind::I8), field("I16", &EveryKind::I16),
      field("I32", &EveryKind::I32), field("I64", &EveryKind::I64), field("U8", &EveryKind::U8),
      field("U16", &EveryKind::U16), field("U32", &EveryKind::U32), field("U64", &EveryKind::U64),
      field("Link", &EveryKind::Link), field("When", &EveryKind::When), field("Stamp", &EveryKind::Stamp),
      field("Wait", &EveryKind::Wait), field("Nested", &EveryKind::Nested), field("Ref", &EveryKind::Ref),
      field("RefURL", &EveryKind::RefURL), field("RefTime", &EveryKind::RefTime), field("RefWait", &EveryKind::RefWait),
      field("RefStamp", &EveryKind::RefStamp), field("Words", &EveryKind::Words), field("Bits", &EveryKind::Bits),
      field("Shorts", &EveryKind::Shorts), field("Bigs", &EveryKind::Bigs), field("Ratios", &EveryKind::Ratios),
      field("Floats", &EveryKind::Floats), field("Items", &EveryKind::Items), field("ItemRefs", &EveryKind::ItemRefs),
      field("Triple", &EveryKind::Triple), field("Labels", &EveryKind::Labels), field("Extra", &EveryKind::Extra),
      field("ExtraRef", &EveryKind::ExtraRef, "ptr"), field("Maybe", &EveryKind::Maybe),
      field("MaybeMap", &EveryKind::MaybeMap), field("Token", &EveryKind::Token, "redacted"));
};
template <>
struct Describe<StorageLike> {
  // The segment comes from the name Storage, not from the C++ type name, giving
  // config:storages:<id>.
  static constexpr std::string_view name = "Storage";
  static constexpr auto fields = std::make_tuple(
      field("ID", &StorageLike::ID, "key"), field("Name", &StorageLike::Name, "index", "name"),
      field("Default", &StorageLike::Default, "-"), field("Proxy", &StorageLike::Proxy, "omitempty"),
      field("PurgeDelay", &StorageLike::PurgeDelay), field("Provider", &StorageLike::Provider, "index", "provider"),
      field("Config", &StorageLike::Config), field("Uploader", &StorageLike::Uploader, "-"),
      field("Purger", &StorageLike::Purger, "-"), field("Logger", &StorageLike::Logger, "-"));
};
template <>
struct Describe<Slack> {
  static constexpr std::string_view name = "Slack";
  static constexpr auto fields =
      std::make_tuple(field("ID", &Slack::ID, "key"), field("Topic", &Slack::Topic, "index", "topic"),
                      field("Webhook", &Slack::Webhook, "redacted"));
};
template <>
struct Describe<Tagged> {
  static constexpr std::string_view name = "Tagged";
  // The "weird," element on Ignored is unknown: it is logged and otherwise has no effect, so the
  // field is stored normally.
  static constexpr auto fields = std::make_tuple(
      field("ID", &Tagged::ID, "key"), field("Hidden", &Tagged::Hidden, "index,-"),
      field("Optional", &Tagged::Optional, "omitempty"), field("Required", &Tagged::Required, "mandatory"),
      field("Count", &Tagged::Count, "index", "count,omitempty"), field("On", &Tagged::On, "index"),
      field("Secret", &Tagged::Secret, "index", "secret,redacted"), field("Ignored", &Tagged::Ignored, "weird,"));
};
template <>
struct Describe<Floaty> {
  static constexpr std::string_view name = "Floaty";
  static constexpr auto fields = std::make_tuple(field("ID", &Floaty::ID, "key"), field("Ratio", &Floaty::Ratio));
};
template <>
struct Describe<Counters> {
  static constexpr std::string_view name = "Counters";
  static constexpr auto fields = std::make_tuple(field("ID", &Counters::ID, "key"), field("Hits", &Counters::Hits),
                                                 field("Refs", &Counters::Refs));
};
template <>
struct Describe<AllSkipped> {
  static constexpr std::string_view name = "AllSkipped";
  // "key,-" skips the only field, so the record has nothing left to store.
  static constexpr auto fields = std::make_tuple(field("ID", &AllSkipped::ID, "key,-"));
};
template <>
struct Describe<NoKey> {
  static constexpr std::string_view name = "NoKey";
  // No field carries a key tag, so First keys the record.
  static constexpr auto fields = std::make_tuple(field("First", &NoKey::First), field("Second", &NoKey::Second));
};
template <>
struct Describe<Flags> {
  static constexpr std::string_view name = "Flags";
  static constexpr auto fields = std::make_tuple(
      field("ID", &Flags::ID, "key"), field("B", &Flags::B), field("Small", &Flags::Small),
      field("USmall", &Flags::USmall), field("Big", &Flags::Big), field("Bits", &Flags::Bits),
      field("Nums", &Flags::Nums), field("Texts", &Flags::Texts), field("Omitted", &Flags::Omitted, "omitempty"),
      field("Tags", &Flags::Tags), field("OmittedTags", &Flags::OmittedTags, "omitempty"),
      field("Thing", &Flags::Thing, "omitempty"));
};
template <>
struct Describe<Vault> {
  static constexpr std::string_view name = "Vault";
  // redacted is set on a whole record, a list, a map and a reference, to check that it covers
  // everything inside them.
  static constexpr auto fields =
      std::make_tuple(field("ID", &Vault::ID, "key"), field("Creds", &Vault::Creds, "redacted"),
                      field("Keys", &Vault::Keys, "redacted"), field("Tokens", &Vault::Tokens, "redacted"),
                      field("Backup", &Vault::Backup, "redacted"));
};
template <>
struct Describe<Mandatory> {
  static constexpr std::string_view name = "Mandatory";
  // Owner and Name are mandatory: empty on writing, or unusable on reading, makes the call fail.
  static constexpr auto fields =
      std::make_tuple(field("ID", &Mandatory::ID, "key"), field("Owner", &Mandatory::Owner, "mandatory"),
                      field("Name", &Mandatory::Name, "mandatory"));
};
}  // namespace tarn::db

namespace tarn::db::testing {
namespace {

using StructuredTest = DbTest;

Uuid mustUuid(std::string_view text) {
  auto [id, err] = Uuid::Parse(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void. A failure still marks the test, and the value Parse gave is returned.
  EXPECT_EQ(err, nullptr);
  return id;
}
Url mustUrl(std::string_view text) {
  auto [u, err] = Url::Parse(text);
  EXPECT_EQ(err, nullptr);
  return u;
}
Time mustTime(std::string_view text) {
  auto [t, err] = ParseRFC3339(text);
  EXPECT_EQ(err, nullptr);
  return t;
}

EveryKind sample() {
  // The values sit at the edges of each kind: each unsigned at its maximum, a negative integer
  // past 32 bits, a time with nanoseconds and an offset, and a stamp before the epoch.
  EveryKind r;
  r.ID = mustUuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  r.Name = "Main \"store\"";
  r.Flag = true;
  r.I8 = -8;
  r.I16 = -1600;
  r.I32 = -320000;
  r.I64 = -6400000000LL;
  r.U8 = 255;
  r.U16 = 65535;
  r.U32 = 4000000000U;
  r.U64 = 18446744073709551615ULL;
  r.Link = mustUrl("https://user@example.com/a%2Fb?x=1#frag");
  // Stored in UTC: 08:35 at +02:00 becomes 06:35Z, with all nine decimal places kept.
  r.When = mustTime("2022-10-31T08:35:38.123456789+02:00");
  // A Timestamp is stored as milliseconds since the epoch: 2023-01-02T03:04:05.678Z gives
  // 1672628645678.
  r.Stamp = Timestamp(mustTime("2023-01-02T03:04:05.678Z"));
  r.Wait = Duration(std::chrono::milliseconds(1500));
  r.Nested = Inner{"nested", 7};
  r.Ref = std::make_shared<Inner>(Inner{"ref", 8});
  r.RefURL = mustUrl("http://proxy.local:3128");
  r.RefTime = mustTime("2021-05-06T07:08:09Z");
  r.RefWait = Duration(std::chrono::seconds(90));
  // One millisecond before the epoch is stored as -1.
  r.RefStamp = Timestamp(mustTime("1969-12-31T23:59:59.999Z"));
  // The empty word keeps its place as words[1] with an empty value.
  r.Words = {"alpha", "", "gamma \"q\""};
  r.Bits = {true, false, true};
  r.Shorts = {-1, 2, 32767};
  r.Bigs = {0, 18446744073709551615ULL};
  // 1e21 is written out in full digits, not in exponent form.
  r.Ratios = {0.1, 1e21, -2.5};
  // 0.1f widened to double is stored as 0.10000000149011612 and still reads back equal to the
  // float.
  r.Floats = {0.1f, 3.0f};
  r.Items = {Inner{"a", 1}, Inner{"b", 2}};
  r.ItemRefs = {std::make_shared<Inner>(Inner{"c", 3})};
  r.Triple = {1, -2, 3};
  r.Labels = {{"env", "prod"}, {"team", "core"}};
  r.Extra = Any::Value(Plugin{"s3", "hush"});
  r.ExtraRef = Any::Ref(std::make_shared<Plugin>(Plugin{"gcs", "quiet"}));
  r.Token = "tok-123";
  return r;
}

TEST_F(StructuredTest, EveryKindRoundTrip) {
  const EveryKind in = sample();
  // The prefix " tests " is trimmed. The key joins the prefix, the segment everykinds and the
  // lower-cased id.
  ASSERT_EQ(conn_.SetStructuredValue(" tests ", in), nullptr);

  const std::string key = "tests:everykinds:6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  auto h = raw_->HGetAll(key);
  // String fields and string map values are quoted, while string list items are not. A bool field
  // is true, but list booleans are 1 and 0. Durations are nanoseconds, so 1500 ms is 1500000000.
  // Nested records and Any fields flatten to name:field, and lists and maps to name[i] and
  // name[key].
  const std::map<std::string, std::string> want = {
      {"id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"name", "\"Main \"store\"\""},
      {"flag", "true"},
      {"i8", "-8"},
      {"i16", "-1600"},
      {"i32", "-320000"},
      {"i64", "-6400000000"},
      {"u8", "255"},
      {"u16", "65535"},
      {"u32", "4000000000"},
      {"u64", "18446744073709551615"},
      {"link", "https://user@example.com/a%2Fb?x=1#frag"},
      {"when", "2022-10-31T06:35:38.123456789Z"},
      {"stamp", "1672628645678"},
      {"wait", "1500000000"},
      {"nested:label", "\"nested\""},
      {"nested:count", "7"},
      {"ref:label", "\"ref\""},
      {"ref:count", "8"},
      {"refurl", "http://proxy.local:3128"},
      {"reftime", "2021-05-06T07:08:09Z"},
      {"refwait", "90000000000"},
      {"refstamp", "-1"},
      {"words[0]", "alpha"},
      {"words[1]", ""},
      {"words[2]", "gamma \"q\""},
      {"bits[0]", "1"},
      {"bits[1]", "0"},
      {"bits[2]", "1"},
      {"shorts[0]", "-1"},
      {"shorts[1]", "2"},
      {"shorts[2]", "32767"},
      {"bigs[0]", "0"},
      {"bigs[1]", "18446744073709551615"},
      {"ratios[0]", "0.1"},
      {"ratios[1]", "1000000000000000000000"},
      {"ratios[2]", "-2.5"},
      {"floats[0]", "0.10000000149011612"},
      {"floats[1]", "3"},
      {"items[0]:label", "\"a\""},
      {"items[0]:count", "1"},
      {"items[1]:label", "\"b\""},
      {"items[1]:count", "2"},
      {"itemrefs[0]:label", "\"c\""},
      {"itemrefs[0]:count", "3"},
      {"triple[0]", "1"},
      {"triple[1]", "-2"},
      {"triple[2]", "3"},
      {"labels[env]", "\"prod\""},
      {"labels[team]", "\"core\""},
      {"extra:type", "Plugin"},
      {"extra:kind", "\"s3\""},
      {"extra:secret", "\"hush\""},
      {"extraref:type", "Plugin"},
      {"extraref:kind", "\"gcs\""},
      {"extraref:secret", "\"quiet\""},
      {"maybe", "nil"},
      {"maybemap", "nil"},
      {"token", "\"tok-123\""},
  };
  EXPECT_EQ(h, want);
  // The index key is index:<prefix>:<segment>:<index>:<lower-cased value>:<id>. The value keeps
  // its inner quote but not the outer ones, and the key holds the quoted id.
  EXPECT_EQ(raw_->Get("index:tests:everykinds:name:main \"store\":6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
            "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"");

  TypeRegistry registry;
  registry.Add<Plugin>();
  EveryKind out;
  // Stale contents are put in the optionals to show that the stored nil clears them.
  out.Maybe = std::vector<std::string>{"stale"};
  out.MaybeMap = std::map<std::string, std::string>{{"stale", "x"}};
  // The id is matched in any case: upper-case hex finds the lower-cased key.
  ASSERT_EQ(conn_.GetStructuredValue("tests", "6BA7B810-9dad-11d1-80b4-00c04fd430c8", out, &registry), nullptr);

  EXPECT_EQ(out.ID, in.ID);
  EXPECT_EQ(out.Name, "Main \"store");  // every quote at the end goes
  EXPECT_EQ(out.Flag, in.Flag);
  EXPECT_EQ(out.I8, in.I8);
  EXPECT_EQ(out.I16, in.I16);
  EXPECT_EQ(out.I32, in.I32);
  EXPECT_EQ(out.I64, in.I64);
  EXPECT_EQ(out.U8, in.U8);
  EXPECT_EQ(out.U16, in.U16);
  EXPECT_EQ(out.U32, in.U32);
  EXPECT_EQ(out.U64, in.U64);
  EXPECT_EQ(out.Link.String(), in.Link.String());
  EXPECT_EQ(out.When, in.When);  // to the nanosecond
  EXPECT_EQ(out.Stamp, in.Stamp);
  EXPECT_EQ(out.Wait, in.Wait);
  EXPECT_EQ(out.Nested, in.Nested);
  ASSERT_TRUE(out.Ref);
  EXPECT_EQ(*out.Ref, *in.Ref);
  ASSERT_TRUE(out.RefURL);
  EXPECT_EQ(out.RefURL->String(), in.RefURL->String());
  EXPECT_EQ(out.RefTime, in.RefTime);
  EXPECT_EQ(out.RefWait, in.RefWait);
  EXPECT_EQ(out.RefStamp, in.RefStamp);
  // Only the trailing quote of the stored gamma text is lost; items without quotes come back
  // unchanged.
  EXPECT_EQ(out.Words, (std::vector<std::string>{"alpha", "", "gamma \"q"}));
  EXPECT_EQ(out.Bits, in.Bits);
  EXPECT_EQ(out.Shorts, in.Shorts);
  EXPECT_EQ(out.Bigs, in.Bigs);
  EXPECT_EQ(out.Ratios, in.Ratios);
  EXPECT_EQ(out.Floats, in.Floats);
  EXPECT_EQ(out.Items, in.Items);
  ASSERT_EQ(out.ItemRefs.size(), 1u);
  EXPECT_EQ(*out.ItemRefs[0], *in.ItemRefs[0]);
  EXPECT_EQ(out.Triple, in.Triple);
  EXPECT_EQ(out.Labels, in.Labels);
  ASSERT_NE(out.Extra.Get<Plugin>(), nullptr);
  EXPECT_EQ(*out.Extra.Get<Plugin>(), *in.Extra.Get<Plugin>());
  // Extra was stored by value and reads back by value; ExtraRef carries the ptr tag and reads back
  // as a reference.
  EXPECT_FALSE(out.Extra.IsRef());
  ASSERT_NE(out.ExtraRef.Get<Plugin>(), nullptr);
  EXPECT_EQ(*out.ExtraRef.Get<Plugin>(), *in.ExtraRef.Get<Plugin>());
  EXPECT_TRUE(out.ExtraRef.IsRef());
  EXPECT_FALSE(out.Maybe.has_value());
  EXPECT_FALSE(out.MaybeMap.has_value());
  EXPECT_EQ(out.Token, in.Token);
}

TEST_F(StructuredTest, RedactedValuesNeverReachTheLog) {
  const EveryKind in = sample();
  ASSERT_EQ(conn_.SetStructuredValue("tests", in), nullptr);
  TypeRegistry registry;
  registry.Add<Plugin>();
  EveryKind out;
  ASSERT_EQ(conn_.GetStructuredValue("tests", in.ID.String(), out, &registry), nullptr);
  // The captured log covers both the write and the read above.
  const std::string all = logs_.Plain();
  // The walk was logged, with the redacted texts replaced.
  EXPECT_NE(all.find("Filling data from"), std::string::npos);
  EXPECT_NE(all.find("REDACTED"), std::string::npos);
  for (const char* secret : {"tok-123", "hush", "quiet"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " leaked:\n" << all;
  }
  // Redacted records, lists, maps and references hide everything inside.
  Vault v{"v1",
          Inner{"pw-one", 1},
          {Inner{"pw-two", 2}},
          {{"k", "pw-three"}},
          std::make_shared<Inner>(Inner{"pw-four", 4})};
  // The Vault is written and read without a registry, since it has no Any fields.
  ASSERT_EQ(conn_.SetStructuredValue("tests", v), nullptr);
  Vault back;
  ASSERT_EQ(conn_.GetStructuredValue("tests", "v1", back), nullptr);
  EXPECT_EQ(back.Creds, v.Creds);
  EXPECT_EQ(back.Tokens, v.Tokens);
  ASSERT_TRUE(back.Backup);
  EXPECT_EQ(back.Backup->Label, "pw-four");
  const std::string vaultLog = logs_.Plain();
  // No pw- text appears anywhere in the log, though all four secrets were written and read back.
  EXPECT_EQ(vaultLog.find("pw-"), std::string::npos) << vaultLog;

  // Scopes name the operations.
  for (const char* scope :
       {"setstructuredvalue|", "filldatafromfields|", "getstructuredvalue|", "fillfieldsfromdata|"}) {
    EXPECT_NE(all.find(scope), std::string::npos) << scope;
  }
}

TEST_F(StructuredTest, StorageExampleKeyByKey) {
  StorageLike s;
  s.ID = mustUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.Name = "Main";
  s.Default = true;
  s.PurgeDelay = Duration(std::chrono::minutes(5));
  s.Provider = "GCS";
  s.Config = std::map<std::string, std::string>{{"bucket", "b1"}, {"region", "eu"}};
  s.Uploader = std::make_shared<Inner>();
  // A pointer to the record is accepted as well as the record itself.
  ASSERT_EQ(conn_.SetStructuredValue("config", &s), nullptr);

  // Default, Uploader, Purger and Logger are tagged "-", and Proxy is omitempty and unset, so none
  // of them has an entry. Five minutes of PurgeDelay is 300000000000 ns.
  EXPECT_EQ(raw_->HGetAll("config:storages:0f8fad5b-d9cb-469f-a165-70867728950e"),
            (std::map<std::string, std::string>{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                {"name", "\"Main\""},
                                                {"purgedelay", "300000000000"},
                                                {"provider", "\"GCS\""},
                                                {"config[bucket]", "\"b1\""},
                                                {"config[region]", "\"eu\""}}));
  // Besides the record there is one key per index field, and no other keys.
  EXPECT_EQ(raw_->Keys(), (std::vector<std::string>{
                              "config:storages:0f8fad5b-d9cb-469f-a165-70867728950e",
                              "index:config:storages:name:main:0f8fad5b-d9cb-469f-a165-70867728950e",
                              "index:config:storages:provider:gcs:0f8fad5b-d9cb-469f-a165-70867728950e",
                          }));
  EXPECT_EQ(raw_->Get("index:config:storages:provider:gcs:0f8fad5b-d9cb-469f-a165-70867728950e"),
            "\"0f8fad5b-d9cb-469f-a165-70867728950e\"");

  // Read back by key and by index; the "-" fields stay as they were.
  StorageLike byKey;
  // Set to true before the read to show that "-" fields are left untouched rather than reset.
  byKey.Default = true;
  ASSERT_EQ(conn_.GetStructuredValue("config", s.ID.String(), byKey), nullptr);
  EXPECT_EQ(byKey.ID, s.ID);
  EXPECT_EQ(byKey.Name, "Main");
  EXPECT_TRUE(byKey.Default);
  EXPECT_FALSE(byKey.Proxy.has_value());
  EXPECT_EQ(byKey.PurgeDelay, s.PurgeDelay);
  EXPECT_EQ(byKey.Config, s.Config);

  auto ref = std::make_shared<StorageLike>();
  // MAIN is lower-cased to meet the index key, and the result is filled through a shared pointer.
  ASSERT_EQ(conn_.GetStructuredValueBy("config", "name", "MAIN", ref), nullptr);
  EXPECT_EQ(ref->ID, s.ID);
  // GetKey gives the key field's stored name and its text as written.
  EXPECT_EQ(conn_.GetKey(s), (std::pair<std::string, std::string>{"id", s.ID.String()}));

  // A proxy is stored as the URL's text.
  s.Proxy = mustUrl("http://10.0.0.1:3128");
  ASSERT_EQ(conn_.SetStructuredValue("config", s), nullptr);
  EXPECT_EQ(raw_->HGetAll("config:storages:0f8fad5b-d9cb-469f-a165-70867728950e")["proxy"], "http://10.0.0.1:3128");
}

TEST_F(StructuredTest, RecordKeysAndIndexKeys) {
  Slack slack{"AbC-1", "Alerts", "https://hooks.example/x"};
  ASSERT_EQ(conn_.SetStructuredValue("config:notifier:destinations", slack), nullptr);
  // The record key is lower-cased, the hash keeps the field's own text.
  EXPECT_EQ(raw_->HGetAll("config:notifier:destinations:slacks:abc-1")["id"], "\"AbC-1\"");
  // The index key and its value hold the lower-cased record key, while the hash keeps the id as
  // written.
  EXPECT_EQ(raw_->Get("index:config:notifier:destinations:slacks:topic:alerts:abc-1"), "\"abc-1\"");
  EXPECT_EQ(conn_.GetKey(slack), (std::pair<std::string, std::string>{"id", "AbC-1"}));
  EXPECT_EQ(conn_.getKey(slack), "abc-1");

  // Saving again with another index value leaves both index keys.
  slack.Topic = "Other";
  ASSERT_EQ(conn_.SetStructuredValue("config:notifier:destinations", slack), nullptr);
  // The Alerts index key is not removed when Topic changes, so it stays beside the new Other key.
  EXPECT_EQ(raw_->Keys("index:*").size(), 2u);

  // An empty index field fails, and nothing is written.
  Slack empty{"e1", "", "w"};
  // The empty Topic is found before anything is written; the what names the index, "index for
  // topic".
  Err err = conn_.SetStructuredValue("config:notifier:destinations", empty);
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  EXPECT_EQ(WhatOf(err), "index for topic");
  EXPECT_EQ(raw_->Keys("*e1*").size(), 0u);

  // Without a key-tagged field the first field keys the record.
  ASSERT_EQ(conn_.SetStructuredValue("p", NoKey{"First-One", "x"}), nullptr);
  // First-One is lower-cased to key the record under the segment nokeys, and both fields are
  // stored.
  EXPECT_EQ(raw_->HGetAll("p:nokeys:first-one").size(), 2u);
}

TEST_F(StructuredTest, TagInterplay) {
  Tagged t;
  t.ID = "t1";
  t.Hidden = "h";
  t.Required = "r";
  t.Count = 5;
  t.On = false;
  t.Secret = "s3cr3t";
  t.Ignored = "i";
  ASSERT_EQ(conn_.SetStructuredValue("x", t), nullptr);
  auto h = raw_->HGetAll("x:taggeds:t1");
  // "-" skips the field but its index entry was made first; omitempty and
  // empty: no field.
  EXPECT_EQ(h.count("hidden"), 0u);
  EXPECT_EQ(h.count("optional"), 0u);
  EXPECT_EQ(h["required"], "\"r\"");
  EXPECT_EQ(h["ignored"], "\"i\"");
  // Each index field gets its key: Hidden even though "-" keeps it out of the hash, On with the
  // text false, and Secret with its value in the key.
  EXPECT_EQ(raw_->Keys("index:*"), (std::vector<std::string>{
                                       "index:x:taggeds:count:5:t1",
                                       "index:x:taggeds:hidden:h:t1",
                                       "index:x:taggeds:on:false:t1",
                                       "index:x:taggeds:secret:s3cr3t:t1",
                                   }));
  const std::string all = logs_.Plain();
  EXPECT_NE(all.find("Ignoring tag value: weird"), std::string::npos);
  // The value of an index whose json tag says redacted stays out of the log
  // (its key is the caller's business).
  EXPECT_EQ(all.find("Marshaling field Secret (string string): \"s3cr3t\""), std::string::npos);

  // Mandatory and empty fails with the declared name.
  t.Required.clear();
  // The what is the declared field name, Required, not the lower-cased stored name.
  Err err = conn_.SetStructuredValue("x", t);
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  EXPECT_EQ(WhatOf(err), "Required");

  // Index and omitempty on an empty field: the index element comes first.
  struct Case {
    std::string db;
  };
  Mandatory m{"m1", Uuid(), "n"};
  // A zero Uuid counts as empty for a mandatory field.
  err = conn_.SetStructuredValue("x", m);
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  EXPECT_EQ(WhatOf(err), "Owner");
}

TEST_F(StructuredTest, RefusedKindsAndEmptyRecords) {
  // A float field is refused; lists of floats are stored (see EveryKind).
  Err err = conn_.SetStructuredValue("x", Floaty{"f", 1.5});
  EXPECT_EQ(IdOf(err), "error.unsupported");
  // The error's value names the refused type, float64, and no key is written.
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(err)->value), "float64");
  EXPECT_TRUE(raw_->Keys().empty());

  // Values that are not records.
  int64_t n = 5;
  // A bare number is not a record, so it is refused, with its type name as the value.
  err = conn_.SetStructuredValue("x", n);
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(err)->value), "int64");
  std::shared_ptr<Slack> none;
  // A null shared pointer is refused in the same way.
  EXPECT_EQ(IdOf(conn_.SetStructuredValue("x", none)), "error.argument.invalid");

  // A record whose fields are all skipped fails before the stored hash is
  // touched.
  raw_->Run({"HSET", "x:allskippeds:a", "old", "1"});
  err = conn_.SetStructuredValue("x", AllSkipped{"a"});
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  // The old entry is still the only one in the hash.
  EXPECT_EQ(raw_->HGetAll("x:allskippeds:a").size(), 1u);
}

TEST_F(StructuredTest, MapsOfNumbersAndReferences) {
  Counters c;
  c.ID = "c1";
  c.Hits = {{"a", 1}, {"b", 4000000000U}};
  // The entry in Refs gets no hash field, as the HGETALL below shows.
  c.Refs = {{"r", std::make_shared<Inner>()}};
  ASSERT_EQ(conn_.SetStructuredValue("x", c), nullptr);
  // Counters gets a second s: counterss.
  EXPECT_EQ(raw_->HGetAll("x:counterss:c1"),
            (std::map<std::string, std::string>{{"id", "\"c1\""}, {"hits[a]", "1"}, {"hits[b]", "4000000000"}}));
  // Reading a map of numbers with entries is refused.
  Counters back;
  Err err = conn_.GetStructuredValue("x", "c1", back);
  EXPECT_EQ(IdOf(err), "error.unsupported");
  // The read is refused because Hits has entries; the what is map[]type.
  EXPECT_EQ(WhatOf(err), "map[]type");
}

TEST_F(StructuredTest, ReadingRules) {
  // Hand-written hash: missing booleans read as true, TRUE as false, bad
  // integers as 0, too big as the limit, list gaps as defaults, omitempty
  // lists and maps with no entries untouched, a plain map with none empty.
  raw_->Run({"HSET",    "x:flagss:f1", "id",       "\"f1\"",  "small",       "300", "usmall",  "-1",
             "big",     "abc",         "bits[0]",  "0",       "bits[2]",     "1",   "nums[0]", "7",
             "nums[2]", "x",           "texts[1]", "\"two\"", "texts[oops]", "?"});
  Flags f;
  f.B = false;
  f.Omitted = {"keep"};
  f.OmittedTags = {{"keep", "me"}};
  f.Tags = {{"old", "x"}};
  ASSERT_EQ(conn_.GetStructuredValue("x", "f1", f), nullptr);
  EXPECT_TRUE(f.B);
  // 300 does not fit in int8 and is clamped to 127; -300 below is clamped to -128.
  EXPECT_EQ(f.Small, 127);
  // -1 cannot be an unsigned value and reads as 0, as does abc for Big.
  EXPECT_EQ(f.USmall, 0);
  EXPECT_EQ(f.Big, 0);
  // bits[0] is 0, bits[1] is missing and reads as true, and bits[2] is 1, giving false, true,
  // true.
  EXPECT_EQ(f.Bits, (std::vector<bool>{false, true, true}));
  // nums[1] is missing and nums[2] is x, and both read as 0.
  EXPECT_EQ(f.Nums, (std::vector<int32_t>{7, 0, 0}));
  // The list length is the highest numeric index plus one. texts[0] is missing and reads as empty,
  // and texts[oops] is ignored.
  EXPECT_EQ(f.Texts, (std::vector<std::string>{"", "two"}));
  EXPECT_EQ(f.Omitted, std::vector<std::string>{"keep"});
  EXPECT_EQ(f.OmittedTags, (std::map<std::string, std::string>{{"keep", "me"}}));
  // Tags is a plain map with no entries in the hash, so its old contents are cleared.
  EXPECT_TRUE(f.Tags.empty());
  EXPECT_TRUE(f.Thing.Empty());

  raw_->Run({"HSET", "x:flagss:f2", "id", "\"f2\"", "b", "TRUE", "small", "-300", "omitted[0]", "\"o\"",
             "omittedtags[k]", "\"v\""});
  Flags g;
  ASSERT_EQ(conn_.GetStructuredValue("x", "f2", g), nullptr);
  // TRUE in capitals reads as false here.
  EXPECT_FALSE(g.B);
  EXPECT_EQ(g.Small, -128);
  EXPECT_EQ(g.Omitted, std::vector<std::string>{"o"});
  EXPECT_EQ(g.OmittedTags, (std::map<std::string, std::string>{{"k", "v"}}));

  raw_->Run({"HSET", "x:flagss:f3", "id", "\"f3\"", "b", "false"});
  Flags h;
  h.B = true;
  ASSERT_EQ(conn_.GetStructuredValue("x", "f3", h), nullptr);
  // The stored false overwrites the true set before the read.
  EXPECT_FALSE(h.B);

  auto missing = conn_.GetStructuredValue("x", "Nope", h);
  EXPECT_EQ(IdOf(missing), "error.notfound");
  // The error's value is the id as passed, Nope, not lower-cased.
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(missing)->value), "Nope");
}

TEST_F(StructuredTest, MandatoryAndPolymorphicFailures) {
  raw_->Run({"HSET", "x:mandatorys:m1", "id", "\"m1\"", "owner", ""});
  Mandatory m;
  Err err = conn_.GetStructuredValue("x", "m1", m);
  // An empty mandatory Owner fails with the declared field name.
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  EXPECT_EQ(WhatOf(err), "Owner");
  raw_->Run({"HSET", "x:mandatorys:m2", "id", "\"m2\"", "owner", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
  err = conn_.GetStructuredValue("x", "m2", m);
  // With Owner valid, the missing mandatory name fails as invalid, under its stored name.
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(err), "name");
  raw_->Run({"HSET", "x:mandatorys:m3", "id", "\"m3\"", "owner", "not-a-uuid", "name", "\"n\""});
  err = conn_.GetStructuredValue("x", "m3", m);
  // An Owner text that is not a UUID fails with the stored name owner.
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(err), "owner");

  raw_->Run({"HSET", "x:flagss:p", "id", "\"p\"", "thing:type", "Unknown", "thing:kind", "\"k\""});
  Flags f;
  err = conn_.GetStructuredValue("x", "p", f);
  // Without a registry, a thing:type entry cannot be resolved at all.
  EXPECT_EQ(IdOf(err), "error.notfound");
  EXPECT_EQ(WhatOf(err), "type registry");
  TypeRegistry registry;
  registry.Add<Plugin>();
  err = conn_.GetStructuredValue("x", "p", f, &registry);
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  // The registry lacks Unknown, so the type entry is invalid, and the reason is logged.
  EXPECT_EQ(WhatOf(err), "thing:type");
  EXPECT_NE(logs_.Plain().find("the type registry does not contain Unknown"), std::string::npos);
  raw_->Run({"HDEL", "x:flagss:p", "thing:type"});
  err = conn_.GetStructuredValue("x", "p", f, &registry);
  // With the type entry gone but thing:kind left behind, the type is reported as missing.
  EXPECT_EQ(IdOf(err), "error.argument.missing");
  EXPECT_EQ(WhatOf(err), "thing:type");
}

TEST_F(StructuredTest, LookupByIndex) {
  ASSERT_EQ(conn_.SetStructuredValue("cfg", Slack{"id1", "Ops", "w1"}), nullptr);
  ASSERT_EQ(conn_.SetStructuredValue("cfg", Slack{"id2", "Dev", "w2"}), nullptr);

  Slack s;
  // " ops " is trimmed and lower-cased to meet the index key for Ops.
  ASSERT_EQ(conn_.GetStructuredValueBy("cfg", "topic", " ops ", s), nullptr);
  EXPECT_EQ(s.ID, "id1");
  // "*" in the value acts as a wildcard in the index search.
  Slack w;
  // D* is lower-cased to d* and its star left as a wildcard, so it finds dev.
  ASSERT_EQ(conn_.GetStructuredValueBy("cfg", "topic", "D*", w), nullptr);
  EXPECT_EQ(w.ID, "id2");
  // The other glob characters match only themselves; "*" in the names that
  // make up the pattern, too.
  for (const char* value : {"[d]ev", "d?v", "de\\v"}) {
    SCOPED_TRACE(value);
    Slack none;
    EXPECT_EQ(IdOf(conn_.GetStructuredValueBy("cfg", "topic", value, none)), "error.notfound");
  }
  Slack none;
  // The star in the prefix cf* is escaped, so the prefix names no existing keys.
  EXPECT_EQ(IdOf(conn_.GetStructuredValueBy("cf*", "topic", "dev", none)), "error.notfound");

  // A stale index key (record deleted): not found for the record key, no
  // fallback.
  raw_->Run({"DEL", "cfg:slacks:id2"});
  // The index key still points at id2, whose record is gone; the error names key, and no scan is
  // tried.
  Err err = conn_.GetStructuredValueBy("cfg", "topic", "dev", w);
  EXPECT_EQ(IdOf(err), "error.notfound");
  EXPECT_EQ(WhatOf(err), "key");

  // Without index keys the fallback scan compares the stored text exactly.
  raw_->Run({"DEL", "index:cfg:slacks:topic:ops:id1", "index:cfg:slacks:topic:dev:id2"});
  Slack f;
  // The scan compares the stored text exactly: Ops matches, ops does not, and the miss names the
  // field topic.
  ASSERT_EQ(conn_.GetStructuredValueBy("cfg", "topic", "Ops", f), nullptr);
  EXPECT_EQ(f.ID, "id1");
  err = conn_.GetStructuredValueBy("cfg", "topic", "ops", f);
  EXPECT_EQ(IdOf(err), "error.notfound");
  EXPECT_EQ(WhatOf(err), "topic");
  // After id2 was deleted, only cfg:slacks:id1 is left to scan, hence the count of 1.
  EXPECT_NE(logs_.Plain().find("Scanning 1 keys for index: topic"), std::string::npos);

  // Values that cannot be index texts.
  Uuid id = Uuid::New();
  // A Uuid is not accepted as an index value; the error's value is array, and the refusal is
  // logged.
  err = conn_.GetStructuredValueBy("cfg", "id", id, f);
  EXPECT_EQ(IdOf(err), "error.argument.invalid");
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(err)->value), "array");
  EXPECT_NE(logs_.Plain().find("Invalid value for index id"), std::string::npos);
}

TEST_F(StructuredTest, LookupByBooleanAndIntegerIndexes) {
  Tagged t;
  t.ID = "t9";
  t.Hidden = "h";
  t.Required = "r";
  t.Count = 42;
  t.On = true;
  t.Secret = "s";
  ASSERT_EQ(conn_.SetStructuredValue("x", t), nullptr);
  Tagged a, b;
  // The integer 42 and the boolean true find the record through their index keys, count:42 and
  // on:true.
  ASSERT_EQ(conn_.GetStructuredValueBy("x", "count", int64_t{42}, a), nullptr);
  EXPECT_EQ(a.ID, "t9");
  ASSERT_EQ(conn_.GetStructuredValueBy("x", "on", true, b), nullptr);
  EXPECT_EQ(b.ID, "t9");
  // The fallback scan sees only text-valued fields: numbers are stored
  // without quotes.
  raw_->Run({"DEL", "index:x:taggeds:count:42:t9"});
  // Without the index key, the number 42 is not found by the fallback scan.
  EXPECT_EQ(IdOf(conn_.GetStructuredValueBy("x", "count", 42, a)), "error.notfound");
}

}  // namespace
}  // namespace tarn::db::testing
