#include <gtest/gtest.h>

#include <thread>

#include "core/json/reader.h"
#include "core/types/crypto_algorithm.h"
#include "core/types/mime.h"
#include "core/types/type_registry.h"
#include "support/records.h"

using tarn::testing::Chain;

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual std::string GetType() const = 0;
  virtual tarn::Err UnmarshalJSON(std::string_view payload) = 0;
  std::string name;
};

struct Circle : Shape {
  std::string GetType() const override { return "circle"; }
  tarn::Err UnmarshalJSON(std::string_view payload) override {
    auto [v, err] = tarn::json::Parse(payload);
    if (err) return err;
    tarn::json::Fields f(v, "Circle");
    f.String("name", name);
    return f.err();
  }
};

struct Square : Circle {
  std::string GetType() const override { return "square"; }
};

// A later registration under the same key replaces the earlier.
struct Square2 : Circle {
  std::string GetType() const override { return "square"; }
  tarn::Err UnmarshalJSON(std::string_view) override { return tarn::NewPlain("square2 reader"); }
};

}  // namespace

TEST(TypeRegistry, DecodesByDiscriminator) {
  tarn::TypeRegistry<Shape> registry;
  registry.Add<Circle, Square>();
  EXPECT_EQ(registry.Keys(), (std::vector<std::string>{"circle", "square"}));

  auto [shape, err] = registry.Decode(R"({"type":"square","Name":"s1"})");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(shape->GetType(), "square");
  EXPECT_EQ(shape->name, "s1");

  struct Case {
    const char* payload;
    const char* text;  // the failure's text
  } cases[] = {
      {R"({"name":"x"})", "Missing JSON Property \"type\""},
      {R"({"type":""})", "Missing JSON Property \"type\""},
      {R"({"type":"\"\""})", R"(Unsupported Type "\"\")"},  // only the outer quotes go
      {"null", "Missing JSON Property \"type\""},
      {R"({"type":null})", "Unsupported Type \"null\""},
      {R"({"type":12})", "Unsupported Type \"12\""},
      {R"({"type":"Circle"})", "Unsupported Type \"Circle\""},     // keys are exact
      {R"({"Type":"circle"})", "Missing JSON Property \"type\""},  // so is the member name
      {R"({"type":"a\"b"})", "Unsupported Type \"a\\\"b\""},       // no unescaping
      {R"({"type":"circle","name":5})", "json: cannot unmarshal number into field Circle.name of type string"},
      {"[]", "json: cannot unmarshal array into value of type map[string]json.RawMessage"},
  };
  for (const auto& c : cases) {
    auto result = registry.Decode(c.payload);
    ASSERT_TRUE(result.err) << c.payload;
    EXPECT_EQ(result.err->Text(), c.text) << c.payload;
  }
  auto syntax = registry.Decode("{");
  ASSERT_TRUE(syntax.err);
  EXPECT_EQ(syntax.err->KindName(), "SyntaxError");

  // The last present discriminator wins.
  auto [byKind, err2] = registry.Decode(R"({"type":"nope","kind":"circle"})", {"type", "kind"});
  ASSERT_FALSE(err2) << err2->Text();
  EXPECT_EQ(byKind->GetType(), "circle");

  registry.Add<Square2>();
  EXPECT_EQ(registry.Decode(R"({"type":"square"})").err->Text(), "square2 reader");
  EXPECT_EQ(registry.Size(), 2u);
}

TEST(CryptoAlgorithm, TextAndJsonForms) {
  using tarn::CryptoAlgorithm;
  EXPECT_EQ(tarn::ToString(CryptoAlgorithm::NONE), "NONE");
  EXPECT_EQ(tarn::ToString(CryptoAlgorithm::AESCTR), "AESCTR");
  EXPECT_EQ(tarn::ToString(static_cast<CryptoAlgorithm>(7)), "Unknown 7");
  EXPECT_EQ(tarn::MarshalJSON(CryptoAlgorithm::AESCTR), "\"AESCTR\"");
  EXPECT_EQ(tarn::text::Sprintf("%v/%s/%d", CryptoAlgorithm::AESCTR, CryptoAlgorithm::NONE, CryptoAlgorithm::AESCTR),
            "AESCTR/NONE/1");

  CryptoAlgorithm a = CryptoAlgorithm::NONE;
  ASSERT_FALSE(tarn::UnmarshalJSON("\"AESCTR\"", a));
  EXPECT_EQ(a, CryptoAlgorithm::AESCTR);

  struct Case {
    const char* payload;
    std::vector<std::string> chain;
  } cases[] = {
      {"\"aesctr\"", {"error.json.unmarshal", "error.argument.invalid"}},
      {"\"\"", {"error.json.unmarshal", "error.argument.invalid"}},
      {"1", {"error.json.unmarshal", "UnmarshalTypeError"}},
      {"null", {"error.json.unmarshal", "UnmarshalTypeError"}},
      {"\"NONE", {"error.json.unmarshal", "SyntaxError"}},
  };
  for (const auto& c : cases) {
    a = CryptoAlgorithm::AESCTR;
    tarn::Err err = tarn::UnmarshalJSON(c.payload, a);
    EXPECT_EQ(Chain(err), c.chain) << c.payload;
    EXPECT_EQ(a, CryptoAlgorithm::AESCTR) << c.payload;
  }
  tarn::Err err = tarn::UnmarshalJSON("\"aesctr\"", a);
  EXPECT_EQ(err->Unwrap()->Text(), "Argument algorithm is invalid (value: aesctr)");
}

TEST(Mime, TableFromText) {
  auto table = tarn::mime::MimeTable::FromText(
      "# comment\n"
      "video/mp4\tmp4 mpg4 m4v\n"
      "text/html  html htm # trailing comment\n"
      "application/x-empty\n"
      "video/MP4 amp4\n"
      "audio/x-a  dup\n"
      "audio/x-b  dup\n");
  EXPECT_EQ(table.ExtensionsByType("video/mp4").value, (std::vector<std::string>{".amp4", ".m4v", ".mp4", ".mpg4"}));
  EXPECT_EQ(table.ExtensionsByType("Video/MP4; codecs=\"avc1\"").value,
            (std::vector<std::string>{".amp4", ".m4v", ".mp4", ".mpg4"}));
  EXPECT_TRUE(table.ExtensionsByType("application/x-empty").value.empty());
  EXPECT_TRUE(table.ExtensionsByType("application/unknown").value.empty());
  EXPECT_EQ(table.TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(table.TypeByExtension(".HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(table.TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(table.TypeByExtension(".dup"), "audio/x-b");  // a later line takes an extension over
  EXPECT_EQ(table.TypeByExtension(".nope"), "");

  for (const char* bad : {"", "   ", "video/", "/mp4", "video/mp4 x", "video/mp4; =x", "video/mp4; a=\"x"}) {
    EXPECT_TRUE(table.ExtensionsByType(bad).err) << bad;
  }
  EXPECT_EQ(tarn::mime::ParseMediaType("").err->Text(), "mime: no media type");
  auto [mt, err] = tarn::mime::ParseMediaType("Text/Plain; Charset=\"utf-8\"; format=flowed");
  ASSERT_FALSE(err);
  EXPECT_EQ(mt.first, "text/plain");
  EXPECT_EQ(mt.second, (std::map<std::string, std::string>{{"charset", "utf-8"}, {"format", "flowed"}}));
}

TEST(Mime, SystemTableLoadsOnceForAllThreads) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "/etc/mime.types is absent";
  std::vector<std::thread> threads;
  std::vector<const tarn::mime::MimeTable*> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &tarn::mime::System(); });
  }
  for (auto& t : threads) t.join();
  for (auto* t : seen) EXPECT_EQ(t, seen[0]);
  auto exts = tarn::mime::ExtensionsByType("video/mp4");
  ASSERT_FALSE(exts.err);
  ASSERT_FALSE(exts.value.empty());
  EXPECT_TRUE(std::is_sorted(exts.value.begin(), exts.value.end()));
  EXPECT_NE(std::find(exts.value.begin(), exts.value.end(), ".mp4"), exts.value.end());
  EXPECT_EQ(tarn::mime::TypeByExtension(".png"), "image/png");
}
