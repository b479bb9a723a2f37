// Destination records: JSON forms, member orders, the registry and its
// errors, and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors/errors.h"
#include "notifier/emitter.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"

namespace tarn::notifier {
namespace {

std::shared_ptr<const Error> asError(const Err& err) {
  return std::dynamic_pointer_cast<const Error>(err);
}

std::string marshal(const Emitter& e) {
  auto [text, err] = e.MarshalJSON();
  EXPECT_EQ(err, nullptr);
  return text;
}

TEST(EmitterRegistry, HoldsTheFourTypes) {
  EXPECT_EQ(Init(), nullptr);
  EXPECT_EQ(RegisteredTypes(), (std::vector<std::string>{"discord", "pagerduty", "skyloom", "slack"}));
}

// What goes in, which record comes out, and the exact text it writes back.
TEST(EmitterJSON, RoundTrips) {
  struct Case {
    std::string in;
    std::string type;
    std::string out;
  };
  const Case cases[] = {
      {R"({"type":"slack","id":"1"})", "slack",
       R"({"type":"slack","URL":null,"id":"1","topic":"default","channel":""})"},
      {R"({"type":"slack","URL":"https://hooks.example/T1/B2?a=1&b=<2>","id":"s","topic":"ops","channel":"#ops"})",
       "slack",
       R"({"type":"slack","URL":"https://hooks.example/T1/B2?a=1\u0026b=\u003c2\u003e","id":"s","topic":"ops","channel":"#ops"})"},
      {R"({"type":"discord","id":"7"})", "discord", R"({"type":"discord","URL":null,"id":"7","topic":"default"})"},
      {R"({"topic":"","URL":"https://discord.example/api/webhooks/1","type":"discord"})", "discord",
       R"({"type":"discord","URL":"https://discord.example/api/webhooks/1","id":"","topic":"default"})"},
      {R"({"type":"skyloom","id":"k","URL":"http://127.0.0.1:9/hook","topic":"t"})", "skyloom",
       R"({"type":"skyloom","id":"k","topic":"t","URL":"http://127.0.0.1:9/hook"})"},
      {R"({"type":"pagerduty","id":"p","routingKey":"R0UT1NG"})", "pagerduty",
       R"({"type":"pagerduty","id":"p","topic":"default","routingKey":"R0UT1NG"})"},
      // Member names match without regard to case; unknown members are kept
      // and written after the known ones.
      {R"({"type":"slack","ID":"2","TOPIC":"x","url":"http://h/p","Channel":"c","extra":[1,{"a":2}]})", "slack",
       R"({"type":"slack","URL":"http://h/p","id":"2","topic":"x","channel":"c","extra":[1,{"a":2}]})"},
      {R"({"type":"pagerduty","RoutingKEY":"k","id":null})", "pagerduty",
       R"({"type":"pagerduty","id":"","topic":"default","routingKey":"k"})"},
      // An empty URL is present and written back empty; null is none.
      {R"({"type":"discord","URL":""})", "discord", R"({"type":"discord","URL":"","id":"","topic":"default"})"},
      {R"({"type":"skyloom","URL":null})", "skyloom", R"({"type":"skyloom","id":"","topic":"default","URL":null})"},
      // A relative reference is a URL too.
      {R"({"type":"discord","URL":"/hooks/1?x=y"})", "discord",
       R"({"type":"discord","URL":"/hooks/1?x=y","id":"","topic":"default"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [e, err] = UnmarshalEmitter(c.in);
    ASSERT_EQ(err, nullptr) << err->Text();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetType(), c.type);
    EXPECT_EQ(marshal(*e), c.out);
    // What is written reads back to the same text.
    auto [again, err2] = UnmarshalEmitter(c.out);
    ASSERT_EQ(err2, nullptr);
    EXPECT_EQ(marshal(*again), c.out);
  }
}

TEST(EmitterJSON, ReadsFieldsAndKeepsAmpersandsInURLs) {
  auto [e, err] = UnmarshalEmitter(R"({"type":"slack","URL":"https://h/x?a=1\u0026b=2","id":"1","channel":"#c"})");
  ASSERT_EQ(err, nullptr);
  auto slack = std::dynamic_pointer_cast<Slack>(e);
  ASSERT_NE(slack, nullptr);
  EXPECT_EQ(slack->ID, "1");
  EXPECT_EQ(slack->Topic, "default");
  EXPECT_EQ(slack->Channel, "#c");
  ASSERT_TRUE(slack->URL.has_value());
  EXPECT_EQ(slack->URL->String(), "https://h/x?a=1&b=2");
  EXPECT_EQ(slack->URL->RawQuery, "a=1&b=2");

  auto [noURL, err2] = UnmarshalEmitter(R"({"type":"discord","URL":null})");
  ASSERT_EQ(err2, nullptr);
  EXPECT_FALSE(std::dynamic_pointer_cast<Discord>(noURL)->URL.has_value());
  auto [emptyURL, err3] = UnmarshalEmitter(R"({"type":"discord","URL":""})");
  ASSERT_EQ(err3, nullptr);
  ASSERT_TRUE(std::dynamic_pointer_cast<Discord>(emptyURL)->URL.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<Discord>(emptyURL)->URL->String(), "");
}

TEST(EmitterJSON, EmptyTopicStaysInMemoryButIsWrittenAsDefault) {
  Slack s;
  s.ID = "9";
  EXPECT_EQ(s.GetTopic(), "");
  EXPECT_EQ(s.GetID(), "9");
  EXPECT_EQ(marshal(s), R"({"type":"slack","URL":null,"id":"9","topic":"default","channel":""})");
  EXPECT_EQ(s.Topic, "");

  PagerDuty p;
  EXPECT_EQ(marshal(p), R"({"type":"pagerduty","id":"","topic":"default","routingKey":""})");
  Skyloom k;
  k.URL = Url::Parse("http://a/b").value;
  EXPECT_EQ(marshal(k), R"({"type":"skyloom","id":"","topic":"default","URL":"http://a/b"})");
  Discord d;
  d.ID = "7";
  EXPECT_EQ(marshal(d), R"({"type":"discord","URL":null,"id":"7","topic":"default"})");
}

TEST(EmitterJSON, WritesListsWithNullEntries) {
  auto d = std::make_shared<Discord>();
  d->ID = "1";
  std::string out;
  json::Writer w(out);
  WriteEmitters(w, {d, nullptr});
  EXPECT_EQ(out, R"([{"type":"discord","URL":null,"id":"1","topic":"default"},null])");
}

// How a failure must look: the top error's ID (empty: not an `Error`), the
// cause's ID, what and value (when the cause is an `Error`), or the kind of
// a plain cause.
struct Failure {
  std::string payload;
  std::string id;
  std::string causeID;
  std::string causeWhat;
  std::string causeValue;
  std::string plainKind;
};

void expectFailure(const Err& err, const Failure& f) {
  ASSERT_NE(err, nullptr);
  auto top = asError(err);
  if (f.id.empty()) {
    EXPECT_EQ(top, nullptr) << err->Text();
    EXPECT_EQ(err->KindName(), f.plainKind) << err->Text();
    return;
  }
  ASSERT_NE(top, nullptr) << err->Text();
  EXPECT_EQ(top->id, f.id);
  ASSERT_NE(top->cause, nullptr);
  auto cause = asError(top->cause);
  if (!f.causeID.empty()) {
    ASSERT_NE(cause, nullptr) << top->cause->Text();
    EXPECT_EQ(cause->id, f.causeID);
    EXPECT_EQ(cause->what, f.causeWhat);
    if (!f.causeValue.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(cause->value));
      EXPECT_EQ(std::get<std::string>(cause->value), f.causeValue);
    }
  } else {
    EXPECT_EQ(cause, nullptr) << top->cause->Text();
    EXPECT_EQ(top->cause->KindName(), f.plainKind) << top->cause->Text();
  }
}

TEST(EmitterJSON, UnmarshalEmitterFailures) {
  const std::string keys = "discord, pagerduty, skyloom, slack";
  const Failure cases[] = {
      {R"({"id":"1"})", "error.json.unmarshal", "error.argument.missing", "type", "", ""},
      {R"({"type":""})", "error.json.unmarshal", "error.argument.missing", "type", "", ""},
      // The discriminator is matched by its exact name.
      {R"({"Type":"slack"})", "error.json.unmarshal", "error.argument.missing", "type", "", ""},
      {R"({"type":null})", "error.json.unmarshal", "error.type.invalid", "null", keys, ""},
      {R"({"type":"Slack"})", "error.json.unmarshal", "error.type.invalid", "Slack", keys, ""},
      {R"({"type":12})", "error.json.unmarshal", "error.type.invalid", "12", keys, ""},
      {R"({"type":"email","id":"2"})", "error.json.unmarshal", "error.type.invalid", "email", keys, ""},
      // Not an object, or not JSON at all: the parser's failure as it is.
      {R"([{"type":"slack"}])", "", "", "", "", "UnmarshalTypeError"},
      {R"("slack")", "", "", "", "", "UnmarshalTypeError"},
      {R"({"type":"slack")", "", "", "", "", "SyntaxError"},
      {"", "", "", "", "", "SyntaxError"},
      // The record's own reader failed.
      {R"({"type":"slack","URL":12})", "error.json.unmarshal", "", "", "", "UnmarshalTypeError"},
      {R"({"type":"slack","URL":{}})", "error.json.unmarshal", "", "", "", "UnmarshalTypeError"},
      {R"({"type":"discord","URL":"http://[::1"})", "error.json.unmarshal", "", "", "", "url.Error"},
      {R"({"type":"skyloom","URL":"%zz"})", "error.json.unmarshal", "", "", "", "url.Error"},
      {R"({"type":"pagerduty","routingKey":true})", "error.json.unmarshal", "", "", "", "UnmarshalTypeError"},
      {R"({"type":"slack","id":5})", "error.json.unmarshal", "", "", "", "UnmarshalTypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [e, err] = UnmarshalEmitter(c.payload);
    EXPECT_EQ(e, nullptr);
    expectFailure(err, c);
  }
}

TEST(EmitterJSON, UnsupportedTypeTextNamesTheTypeAndTheKnownKeys) {
  auto [e, err] = UnmarshalEmitter(R"({"type":"Slack"})");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(Is(err, errors::JSONUnmarshal));
  EXPECT_TRUE(Is(err, errors::InvalidType));
  EXPECT_EQ(asError(err)->cause->Text(), "Invalid Type Slack, expected: discord, pagerduty, skyloom, slack");
  auto [e2, err2] = UnmarshalEmitter(R"({"id":"1"})");
  EXPECT_EQ(asError(err2)->cause->Text(), "Argument type is missing");
}

TEST(EmitterJSON, RecordReaderRejectsAnotherTypeAndKeepsItsFields) {
  Slack s;
  s.ID = "keep";
  s.Channel = "#keep";
  Err err = s.UnmarshalJSON(R"({"type":"discord","id":"1","URL":"http://x/"})");
  expectFailure(err, {"", "error.json.unmarshal", "error.type.invalid", "discord", "slack", ""});
  EXPECT_EQ(asError(err)->cause->Text(), "Invalid Type discord, expected: slack");
  EXPECT_EQ(s.ID, "keep");
  EXPECT_EQ(s.Channel, "#keep");
  EXPECT_FALSE(s.URL.has_value());

  // A missing type counts as empty; types compare with case.
  for (const char* payload : {R"({"id":"1"})", R"({"type":"SLACK"})", "null"}) {
    SCOPED_TRACE(payload);
    Err e = s.UnmarshalJSON(payload);
    ASSERT_TRUE(Is(e, errors::InvalidType));
    EXPECT_EQ(s.ID, "keep");
  }

  // Bad JSON and bad URLs leave the record alone too.
  PagerDuty p;
  p.RoutingKey = "old";
  EXPECT_TRUE(Is(p.UnmarshalJSON("{"), errors::JSONUnmarshal));
  EXPECT_TRUE(Is(p.UnmarshalJSON("[]"), errors::JSONUnmarshal));
  EXPECT_EQ(p.RoutingKey, "old");
  Discord d;
  d.ID = "old";
  EXPECT_TRUE(Is(d.UnmarshalJSON(R"({"type":"discord","id":"new","URL":"http://[bad"})"), errors::JSONUnmarshal));
  EXPECT_EQ(d.ID, "old");

  // A successful read replaces every field, absent ones included.
  Slack full;
  full.ID = "x";
  full.Channel = "#x";
  full.URL = Url::Parse("http://old/").value;
  ASSERT_EQ(full.UnmarshalJSON(R"({"type":"slack","id":"y"})"), nullptr);
  EXPECT_EQ(full.ID, "y");
  EXPECT_EQ(full.Channel, "");
  EXPECT_EQ(full.Topic, "default");
  EXPECT_FALSE(full.URL.has_value());
}

TEST(EmitterJSON, UnmarshalEmitters) {
  auto [none, err] = UnmarshalEmitters("null");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(none.empty());
  auto [empty, err0] = UnmarshalEmitters(" [ ] ");
  EXPECT_EQ(err0, nullptr);
  EXPECT_TRUE(empty.empty());

  auto [list, err1] = UnmarshalEmitters(
      R"([{"type":"pagerduty","id":"a"},{"type":"skyloom","id":"b"},{"type":"slack","id":"c"},{"type":"discord","id":"d"}])");
  ASSERT_EQ(err1, nullptr);
  ASSERT_EQ(list.size(), 4u);
  const char* types[] = {"pagerduty", "skyloom", "slack", "discord"};
  const char* ids[] = {"a", "b", "c", "d"};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->GetType(), types[i]);
    EXPECT_EQ(list[i]->GetID(), ids[i]);
  }

  // Not an array: the parser's failure, not the unmarshal error.
  auto [obj, err2] = UnmarshalEmitters("{}");
  ASSERT_NE(err2, nullptr);
  EXPECT_EQ(asError(err2), nullptr);
  EXPECT_EQ(err2->KindName(), "UnmarshalTypeError");
  auto [bad, err3] = UnmarshalEmitters("[");
  ASSERT_NE(err3, nullptr);
  EXPECT_EQ(err3->KindName(), "SyntaxError");

  // The first failing element ends the read; nothing is returned.
  auto [partial, err4] = UnmarshalEmitters(R"([{"type":"slack","id":"1"},{"type":"email"},{"id":"3"}])");
  EXPECT_TRUE(partial.empty());
  ASSERT_NE(err4, nullptr);
  EXPECT_TRUE(Is(err4, errors::InvalidType));
  EXPECT_FALSE(Is(err4, errors::ArgumentMissing));
  auto [nulls, err5] = UnmarshalEmitters(R"([{"type":"slack"},null])");
  EXPECT_TRUE(nulls.empty());
  EXPECT_NE(err5, nullptr);
}

// No reader may crash, hang or accept garbage on the conformance corpus,
// truncated documents or absurd nesting.
TEST(EmitterJSON, HostileInput) {
  namespace fs = std::filesystem;
  const fs::path suite = fs::path(TARN_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-suite" / "test_parsing";
  if (!fs::exists(suite)) GTEST_SKIP() << "JSON conformance corpus not found at " << suite;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    SCOPED_TRACE(name);
    auto one = UnmarshalEmitter(text);
    auto many = UnmarshalEmitters(text);
    Slack s;
    Err direct = s.UnmarshalJSON(text);
    if (name.rfind("n_", 0) == 0) {
      EXPECT_NE(one.err, nullptr);
      EXPECT_NE(many.err, nullptr);
      EXPECT_NE(direct, nullptr);
    }
    ++files;
  }
  EXPECT_GT(files, 100);

  const std::string doc =
      R"([{"type":"slack","URL":"https://h/x?a=1&b=2","id":"1","topic":"t","channel":"#c"},{"type":"pagerduty","routingKey":"k"}])";
  for (size_t n = 0; n < doc.size(); ++n) {
    auto r = UnmarshalEmitters(doc.substr(0, n));
    EXPECT_NE(r.err, nullptr) << n;
  }
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(UnmarshalEmitters(deep).err, nullptr);
  const std::string deepObject = R"({"type":"slack","x":)" + deep + "}";
  EXPECT_NE(UnmarshalEmitter(deepObject).err, nullptr);
}

}  // namespace
}  // namespace tarn::notifier
