// The JSON-lines form of records: sorted keys, escapes, precedence of the
// record's own members, converters and source fields.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/stream.h"

namespace tarn::log {
namespace {

// These are the logger-level members each record carries. AppendRecord merges them with the
// record's own level, msg and time into a single sorted object.
const Fields kRootFields = {
    {"name", std::string("tarn-cli")}, {"hostname", std::string("box")}, {"pid", int64_t{42}}, {"tid", int64_t{0}},
    {"topic", std::string("main")},    {"scope", std::string("main")},   {"v", int64_t{0}},
};

// Builds a record with fixed time and text. Its source location is taken inside makeRecord, so the
// func field later names makeRecord and not the calling test.
Record makeRecord(Level level, std::string_view msg, const Fields* fields = &kRootFields) {
  Record r;
  r.level = level;
  r.topic = "main";
  r.scope = "main";
  r.time = 1667205338;  // 2022-10-31T08:35:38Z
  r.msg = msg;
  r.where = std::source_location::current();
  r.fields = fields;
  return r;
}

// Returns one formatted line, including its newline, for the given converter and source-info
// setting.
std::string line(const Record& r, Converter c = Converter::Bunyan, bool sourceInfo = false) {
  std::string out;
  AppendRecord(out, r, c, sourceInfo);
  return out;
}

// Bunyan is the base form. AWS adds "severity" as the level's name, and GCP adds a numeric
// "severity" and copies msg into "message". Time is written as UTC text, and levels are written as
// 30, 40 and 50.
TEST(Record, Converters) {
  struct Case {
    Level level;
    Converter converter;
    std::string want;
  };
  // Sorted keys; <, > and & escaped as \u003c, \u003e and \u0026.
  const Case cases[] = {
      {Level::Info, Converter::Bunyan,
       R"({"hostname":"box","level":30,"msg":"a \u003cb\u003e \u0026 \"c\"","name":"tarn-cli","pid":42,)"
       R"("scope":"main","tid":0,"time":"2022-10-31T08:35:38Z","topic":"main","v":0})"},
      {Level::Warn, Converter::AWS,
       R"({"hostname":"box","level":40,"msg":"a \u003cb\u003e \u0026 \"c\"","name":"tarn-cli","pid":42,)"
       R"("scope":"main","severity":"WARN","tid":0,"time":"2022-10-31T08:35:38Z","topic":"main","v":0})"},
      {Level::Error, Converter::GCP,
       R"({"hostname":"box","level":50,"message":"a \u003cb\u003e \u0026 \"c\"",)"
       R"("msg":"a \u003cb\u003e \u0026 \"c\"","name":"tarn-cli","pid":42,"scope":"main","severity":500,)"
       R"("tid":0,"time":"2022-10-31T08:35:38Z","topic":"main","v":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(makeRecord(c.level, R"(a <b> & "c")"), c.converter), c.want + "\n");
  }
}

// Fields named msg and level are replaced by the record's own values. Other field kinds come out
// as their JSON types: null, double, embedded raw JSON and the full uint64 range.
TEST(Record, OwnMembersWinOverLoggerFields) {
  Fields fields = kRootFields;
  fields["msg"] = std::string("from a field");
  fields["level"] = int64_t{99};
  fields["zeta"] = true;
  fields["alpha"] = nullptr;
  fields["ratio"] = 0.5;
  fields["raw"] = RawJSON{R"({"a":[1,2]})"};
  fields["big"] = uint64_t{18446744073709551615ULL};
  Record r = makeRecord(Level::Debug, "hello", &fields);
  const std::string text = line(r);
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["level"], 20);
  EXPECT_EQ(j["zeta"], true);
  EXPECT_TRUE(j["alpha"].is_null());
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["raw"]["a"][1], 2);
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615ULL);
  // Keys are in ascending byte order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys are written sorted, so "alpha" must be the first member and "big" the second. The text
  // before "big" is therefore exactly the brace and the alpha member.
  const std::string order = text.substr(0, text.find("\"big\""));
  EXPECT_EQ(order, "{\"alpha\":null,") << text;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// The err text is inserted as JSON, not as a quoted string, so its members read back as an object.
TEST(Record, ErrorMemberIsRawJSON) {
  Record r = makeRecord(Level::Error, "failed");
  r.err = R"({"type":"error","code":400,"id":"error.argument.missing","what":"x"})";
  const auto j = nlohmann::json::parse(line(r));
  EXPECT_EQ(j["err"]["id"], "error.argument.missing");
  EXPECT_EQ(j["err"]["what"], "x");
}

// Source fields appear only when sourceInfo is true. file holds only the base name, func has no
// parameter list, and package is the source file's folder path.
TEST(Record, SourceFields) {
  Record r = makeRecord(Level::Info, "where");
  const auto without = nlohmann::json::parse(line(r));
  EXPECT_FALSE(without.contains("file"));
  EXPECT_FALSE(without.contains("func"));

  const auto j = nlohmann::json::parse(line(r, Converter::Bunyan, true));
  EXPECT_EQ(j["file"], "record_test.cpp");
  EXPECT_EQ(j["line"], r.where.line());
  const std::string func = j["func"];
  EXPECT_NE(func.find("makeRecord"), std::string::npos) << func;
  EXPECT_EQ(func.find('('), std::string::npos) << func;
  const std::string package = j["package"];
  EXPECT_TRUE(package.ends_with("tests/core/log")) << package;
}

}  // namespace
}  // namespace tarn::log
