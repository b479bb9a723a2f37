/*
 * Tests for the JSON reader. Parse turns text into a Value tree that keeps each value's raw text;
 * Compact rewrites text without white space while keeping number literals and written escapes;
 * parse failures come back as SyntaxError values naming an offset but no text; nesting is capped
 * at kMaxDepth; Find matches member names exactly first and then without case; Fields copies
 * members into variables and reports UnmarshalTypeError; ReadDuration reads several duration
 * forms. The tests also compare the reader with nlohmann's parser over a corpus and many one-byte
 * mutations. A replacement global operator new counts allocations so a test can bound what parsing
 * long white space costs.
 */
#include "core/json/reader.h"

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/types/duration.h"
#include "core/types/time.h"
#include "support/records.h"

namespace json = tarn::json;
using tarn::testing::Chain;

// Counts the bytes the current thread allocates while counting is on.
namespace {
// Both are thread_local, so allocations made by other threads never reach the count.
thread_local bool countAllocations = false;
thread_local size_t allocated = 0;
}  // namespace

// Replaces the global allocator for the whole test binary. A size of 0 is raised to 1 so that a
// successful call never returns null. A null from malloc is turned into bad_alloc, as the standard
// operator new requires.
void* operator new(std::size_t size) {
  if (countAllocations) allocated += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so every delete form, the sized one included, must release it with
// free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// A parse failure is recorded as a non-fatal failure, and the (possibly empty) value is still
// returned.
json::Value MustParse(std::string_view text) {
  auto [v, err] = json::Parse(text);
  EXPECT_FALSE(err) << text << ": " << (err ? err->Text() : "");
  return v;
}

}  // namespace

// One document holds every kind of value. Strings are decoded to UTF-8, while numbers keep their
// literal text, such as "1.50" and a 30-digit integer.
TEST(JsonReader, ParsesEveryKindAndKeepsRawText) {
  std::string text = R"( {"s":"a\"b\u00e9\ud83d\ude00","n":1.50,"big":123456789012345678901234567890,
      "e":1e3,"t":true,"f":false,"z":null,"a":[1, 2 ,{"x":[]}],"o":{ "k" : "v" }} )";
  json::Value root = MustParse(text);
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.Size(), 9u);
  EXPECT_EQ(root.Find("s").AsString(), "a\"b\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(root.Find("n").NumberText(), "1.50");
  EXPECT_EQ(root.Find("big").NumberText(), "123456789012345678901234567890");
  EXPECT_EQ(root.Find("e").NumberText(), "1e3");
  EXPECT_TRUE(root.Find("t").AsBool());
  EXPECT_TRUE(root.Find("f").IsBool());
  EXPECT_FALSE(root.Find("f").AsBool());
  EXPECT_TRUE(root.Find("z").IsNull());
  EXPECT_TRUE(root.Find("missing").IsAbsent());
  // Raw returns the text exactly as written, inner spaces included; Compact drops the white space.
  EXPECT_EQ(root.Find("a").Raw(), R"([1, 2 ,{"x":[]}])");
  EXPECT_EQ(root.Find("a").Compact(), R"([1,2,{"x":[]}])");
  auto elems = root.Find("a").Elements();
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[2].Find("x").Size(), 0u);
  EXPECT_EQ(root.Find("o").Compact(), R"({"k":"v"})");
  // Members come in document order with decoded names.
  auto members = MustParse(R"({"b":1,"a\u0041":2})").Members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].first, "aA");
}

TEST(JsonReader, CompactKeepsNumberLiteralsAndEscapesLikeTheWriter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({ "n" : [ 1e3 , 1.50 , -0 , 123456789012345678901234567890, 1E-999 ] })",
       R"({"n":[1e3,1.50,-0,123456789012345678901234567890,1E-999]})"},
      {R"("a <b> & c")", R"("a \u003cb\u003e \u0026 c")"},
      {"\"line\xE2\x80\xA8sep\xE2\x80\xA9\"", R"("line\u2028sep\u2029")"},
      // Escapes already in the text are kept as written.
      {R"([ "\u00e9\/\" x" ])", R"(["\u00e9\/\" x"])"},
      {"\t\n\r 7 ", "7"},
  };
  for (const auto& c : cases) {
    auto [out, err] = json::Compact(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// A text that stops early reports end of input with no offset. A wrong byte reports an offset
// instead: "nul" could still become null, while in "[tru " the space is a wrong character.
TEST(JsonReader, SyntaxErrorsArePlainErrorsNamingTheOffset) {
  struct Case {
    const char* in;
    const char* fragment;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1,}", "offset"},
      {"[1] x", "offset"},
      {"{'a':1}", "offset"},
      {"[\"\\ud800\"]", "offset"},
      {"[\"a\xFF\"]", "offset"},
      {"nul", "unexpected end of JSON input"},
      {"[\"abc", "unexpected end of JSON input"},
      {"{\"a\":1.", "unexpected end of JSON input"},
      {"{\"a\":\"x\\", "unexpected end of JSON input"},
      {"[\"ab  ", "unexpected end of JSON input"},
      {"[tru ", "offset"},
  };
  for (const auto& c : cases) {
    auto [v, err] = json::Parse(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->KindName(), "SyntaxError") << c.in;
    EXPECT_NE(err->Text().find(c.fragment), std::string::npos) << c.in << " -> " << err->Text();
    EXPECT_FALSE(json::Valid(c.in));
  }
  // A NUL byte ends nothing: it is an error wherever it is.
  for (std::string nul : {std::string("123\0", 4), std::string("[1]\0[2]", 7), std::string("[\"a\0\"]", 6)}) {
    auto e = json::Parse(nul).err;
    ASSERT_TRUE(e) << nul;
    EXPECT_EQ(e->KindName(), "SyntaxError");
  }
  // The test expects offset 8, the length of the text, while the "]" that interrupts the literal
  // is at index 7.
  auto err = json::Parse("[1, tru]").err;
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("offset 8"), std::string::npos) << err->Text();
}

// A syntax error says where and why, never what was being read: the text
// around the fault may be a password or a token.
TEST(JsonReader, SyntaxErrorsNeverQuoteTheTextRead) {
  for (const char* in : {"{\"password\": \"Secret-1\\q\"}", "{\"key\": \"Secret-1\tx\"}",
                         "{\"token\": \"Secret-1'; expected \\q\"}", "[\"Secret-1\\u12\"]", "{\"a\": 1Secret-1}"}) {
    SCOPED_TRACE(in);
    auto err = json::Parse(in).err;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text().find("Secret"), std::string::npos) << err->Text();
    EXPECT_NE(err->Text().find("(at offset "), std::string::npos) << err->Text();
    // The same text through the parser's exceptions, as the libraries meet it.
    try {
      // nlohmann's parse is expected to throw. FromException must turn the exception into an error
      // that gives a line and column and still leaves out the text.
      const nlohmann::json parsed = nlohmann::json::parse(in);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const std::exception& e) {
      tarn::Err converted = tarn::FromException(e);
      EXPECT_EQ(converted->Text().find("Secret"), std::string::npos) << converted->Text();
      EXPECT_NE(converted->Text().find("line 1, column "), std::string::npos) << converted->Text();
    }
  }
}

TEST(JsonReader, NestingIsLimited) {
  // Exactly kMaxDepth nested arrays parse; one more level fails with "exceeded max depth".
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_FALSE(json::Parse(ok).err);

  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  auto err = json::Parse(deep).err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->KindName(), "SyntaxError");
  EXPECT_NE(err->Text().find("exceeded max depth"), std::string::npos) << err->Text();

  // Hostile: a million openings, unterminated, and nested objects.
  EXPECT_TRUE(json::Parse(std::string(1'000'000, '[')).err);
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_TRUE(json::Parse(objects).err);
}

// Find tries an exact match first and then one without case, and the last matching member wins.
TEST(JsonReader, MemberNamesMatchExactlyThenWithoutCase) {
  json::Value root = MustParse(R"({"Name":"a","URL":"u","other":1,"name":"b","kelvin":1})");
  // Later members win, whatever their case.
  EXPECT_EQ(root.Find("name").AsString(), "b");
  // No member is spelled "NAME", so both "Name" and "name" match without case, and the later one
  // ("b") wins.
  EXPECT_EQ(root.Find("NAME").AsString(), "b");
  EXPECT_EQ(root.FindExact("Name").AsString(), "a");
  EXPECT_EQ(root.Find("url").AsString(), "u");
  // FindExact does not fold case, so "url" misses "URL".
  EXPECT_TRUE(root.FindExact("url").IsAbsent());
  EXPECT_TRUE(root.Find("nam").IsAbsent());

  // EqualFold compares folded characters, so a multi-byte character can match an ASCII one. A
  // shorter or different string does not match.
  EXPECT_TRUE(json::EqualFold("routingKey", "ROUTINGKEY"));
  EXPECT_TRUE(
      json::EqualFold("\xE2\x84\xAA"
                      "ey",
                      "key"));                          // Kelvin sign folds to k
  EXPECT_TRUE(json::EqualFold("po\xC5\xBFt", "post"));  // long s folds to s
  EXPECT_FALSE(json::EqualFold("ke", "key"));
  EXPECT_FALSE(json::EqualFold("k\xC3\xA9y", "key"));
  // Not an object: nothing is found.
  EXPECT_TRUE(MustParse("[1]").Find("0").IsAbsent());
}

// Fields looks up each member with Find, so "flag" reads "FLAG". A null or absent member leaves a
// string unchanged, and inside a map or list a null becomes an empty string.
TEST(JsonReader, FieldsFollowTheReadingConventions) {
  json::Value root = MustParse(
      R"({"name":"n","FLAG":true,"count":-42,"ratio":0.25,"raw":{ "b" : 1e3 },"map":{"k":"v","z":null},
          "list":["x",null],"when":"2022-10-31T08:35:38.123456Z","delay":"1m30s","nullName":null})");
  std::string name = "keep", nullName = "keep", absent = "keep", raw;
  bool flag = false;
  int64_t count = 0;
  double ratio = 0;
  std::optional<std::map<std::string, std::string>> map;
  std::vector<std::string> list;
  tarn::Time when;
  tarn::Duration delay;
  // "Rec" is the type name that errors report, as in "field Rec.name".
  json::Fields f(root, "Rec");
  f.String("name", name).String("nullName", nullName).String("absent", absent).Bool("flag", flag);
  f.Int("count", count).Double("ratio", ratio).Raw("raw", raw).StringMap("map", map).StringList("list", list);
  f.Time("when", when).Duration("delay", delay);
  ASSERT_FALSE(f.err()) << f.err()->Text();
  EXPECT_EQ(name, "n");
  EXPECT_EQ(nullName, "keep");  // null leaves a text as it is
  EXPECT_EQ(absent, "keep");
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, -42);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(raw, R"({"b":1e3})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  EXPECT_EQ(list, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(when.RFC3339Nano(), "2022-10-31T08:35:38.123456Z");
  // "1m30s" is 90 seconds, so the expected value is 90 times Second's nanosecond count.
  EXPECT_EQ(delay, tarn::Duration(90 * tarn::Second.Nanoseconds()));

  // null empties maps; raw null is kept as "null".
  json::Value nulls = MustParse(R"({"map":null,"raw":null})");
  json::Fields g(nulls, "Rec");
  g.StringMap("map", map).Raw("raw", raw);
  EXPECT_FALSE(g.err());
  EXPECT_FALSE(map);
  EXPECT_EQ(raw, "null");
}

// Each document holds a single wrongly typed member, which must fail with the error text the case
// gives.
TEST(JsonReader, WrongKindsFailWithTypeErrors) {
  struct Case {
    const char* doc;
    const char* text;  // expected error text
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Rec.name of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field Rec.flag of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Rec.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into field Rec.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Rec.count of type int64"},
      {R"({"map":{"a":1}})", "json: cannot unmarshal number into field Rec.map of type string"},
      {R"({"map":[]})", "json: cannot unmarshal array into field Rec.map of type map[string]string"},
      {"[]", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    json::Value root = MustParse(c.doc);
    std::string name;
    bool flag = false;
    int64_t count = 0;
    std::optional<std::map<std::string, std::string>> map;
    json::Fields f(root, "Rec");
    f.String("name", name).Bool("flag", flag).Int("count", count).StringMap("map", map);
    ASSERT_TRUE(f.err()) << c.doc;
    EXPECT_EQ(f.err()->Text(), c.text);
    EXPECT_EQ(f.err()->KindName(), "UnmarshalTypeError");
  }
}

// A bare number counts milliseconds: 300000 is 300 s, or 300,000,000,000 ns, and 1.5 is 1,500,000
// ns. A string is read either in ISO 8601 form ("PT10M") or in unit form ("1h30m").
TEST(JsonReader, DurationsReadTheSharedForms) {
  using tarn::Duration;
  struct Case {
    const char* doc;
    int64_t ns;
    const char* error;  // fragment, or null for success
  } cases[] = {
      {"300000", 300'000'000'000, nullptr},
      {"1.5", 1'500'000, nullptr},
      {"-2", -2'000'000, nullptr},
      {"\"PT10M\"", 600'000'000'000, nullptr},
      {"\"90s\"", 90'000'000'000, nullptr},
      {"\"1h30m\"", 5'400'000'000'000, nullptr},
      {"true", 0, "Invalid Duration"},
      {"null", 0, "Invalid Duration"},
      {"{}", 0, "Invalid Duration"},
      {"1e300", 0, "Invalid Duration"},
      {"\"P\"", 0, "ISO8601"},
      {"\"ten\"", 0, "invalid duration"},
  };
  for (const auto& c : cases) {
    json::Value v = MustParse(c.doc);
    // 7 is a marker value: a failed read must leave the duration untouched.
    Duration d(7);
    tarn::Err err = json::ReadDuration(v, d);
    if (!c.error) {
      ASSERT_FALSE(err) << c.doc << ": " << err->Text();
      EXPECT_EQ(d.Nanoseconds(), c.ns) << c.doc;
    } else {
      ASSERT_TRUE(err) << c.doc;
      EXPECT_NE(err->Text().find(c.error), std::string::npos) << c.doc << " -> " << err->Text();
      EXPECT_EQ(d.Nanoseconds(), 7) << "unchanged on failure: " << c.doc;
    }
  }
}

// Corpus files starting "y_" must parse and files starting "n_" must fail; any other file may go
// either way.
TEST(JsonReader, ConformanceCorpus) {
  auto dir = tarn::testing::CorpusDir("test_parsing");
  if (dir.empty()) GTEST_SKIP() << "../shared/testdata/json-suite is absent; corpus not checked";
  int checked = 0;
  for (const auto& path : tarn::testing::CorpusFiles(dir)) {
    std::string name = path.filename().string();
    std::string text = tarn::testing::ReadFile(path);
    auto [v, err] = json::Parse(text);
    if (name.rfind("y_", 0) == 0) {
      EXPECT_FALSE(err) << name << ": " << err->Text();
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_TRUE(err) << name << " was accepted";
    }
    // Compacting the compact form must give the same text back, so Compact's output is a fixed
    // point.
    if (!err) {
      // Whatever was accepted can be walked and compacts to an equivalent
      // document.
      auto compact = v.Compact();
      auto again = json::Compact(compact);
      EXPECT_FALSE(again.err) << name;
      EXPECT_EQ(again.value, compact) << name;
    }
    ++checked;
  }
  // More than 300 files must have been checked, so a nearly empty corpus directory does not count
  // as a pass.
  EXPECT_GT(checked, 300);
}

// Valid texts take a quicker path than the validator; it may be unsure, but
// must never accept what the validator refuses. Every corpus text, and
// every one-byte change of a document that holds each kind of token, is
// judged as nlohmann's own reader judges it.
TEST(JsonReader, TheQuickPathAcceptsNothingTheValidatorRefuses) {
  std::vector<std::string> texts;
  if (auto dir = tarn::testing::CorpusDir("test_parsing"); !dir.empty()) {
    for (const auto& path : tarn::testing::CorpusFiles(dir)) texts.push_back(tarn::testing::ReadFile(path));
  }
  const std::string doc =
      "\r\n {\"a\\u00e9\\\"\\\\\\/\\b\\f\\n\\r\\t\": [0, -1, 12.5, -0.25, 1e3, 1E-2, true, false, null, \"\xc3\xa9"
      "\xe2\x82\xac\xf0\x9f\x98\x80\\ud83d\\ude00\"], \"b\": {\"c\": [[], {}]}, \"\": \"\\u0041\"}\t";
  texts.push_back(doc);
  const unsigned char swaps[] = {' ', '"', '\\', '0',  '9',  '-',  '.',  'e',  ',',  ':',  '[',  ']',  '{',  '}',
                                 'u', 'x', 0x1f, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xe0, 0xed, 0xef, 0xf4, 0xf5, 0xff};
  // At each index the test adds three kinds of variant: the text with that byte deleted, the text
  // cut off before it, and the text with the byte replaced by each byte in `swaps`.
  for (size_t i = 0; i < doc.size(); ++i) {
    texts.push_back(doc.substr(0, i) + doc.substr(i + 1));
    texts.push_back(doc.substr(0, i));
    for (unsigned char c : swaps) {
      std::string t = doc;
      t[i] = static_cast<char>(c);
      texts.push_back(std::move(t));
    }
  }
  // Extra edge texts: very long numbers, nesting exactly at and one past 1000 levels, and lone or
  // reversed surrogate escapes.
  texts.insert(texts.end(), {"1" + std::string(400, '0'), "-" + std::string(299, '9'), "1e400", "\xef\xbb\xbf{}",
                             std::string(1000, '[') + std::string(1000, ']'),
                             std::string(1001, '[') + std::string(1001, ']'), "\"\\ud800\"", "\"\\udc00\\ud800\""});
  size_t accepted = 0;
  for (const auto& text : texts) {
    // Texts holding a NUL are left out of the comparison; the NUL test above covers them.
    if (text.find('\0') != std::string::npos) continue;
    // A text nested 1001 levels deep counts as invalid even when nlohmann accepts it, since Parse
    // must refuse it.
    const bool deep = text.find(std::string(1001, '[')) != std::string::npos;
    const bool valid = nlohmann::json::accept(text) && !deep;
    // For each text, Parse must succeed exactly when the expected verdict says valid.
    EXPECT_EQ(!json::Parse(text).err, valid) << testing::PrintToString(text);
    accepted += valid;
  }
  // Requires that more than 50 texts be valid.
  EXPECT_GT(accepted, 50u);
}

// For each "number_" corpus file, compacting must only remove white space and leave the number's
// literal as written.
TEST(JsonReader, TransformCorpusKeepsLiterals) {
  auto dir = tarn::testing::CorpusDir("test_transform");
  if (dir.empty()) GTEST_SKIP() << "../shared/testdata/json-suite is absent; corpus not checked";
  for (const auto& path : tarn::testing::CorpusFiles(dir)) {
    std::string name = path.filename().string();
    std::string text = tarn::testing::ReadFile(path);
    auto [out, err] = json::Compact(text);
    // When Compact refuses a file, no expectation applies to it.
    if (err) continue;  // invalid UTF-8 inputs are refused, which is allowed
    if (name.rfind("number_", 0) == 0) {
      std::string expected;
      for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') expected += c;
      }
      EXPECT_EQ(out, expected) << name;
    }
  }
}

// White space, however long, costs the reader no copy of itself, and the
// offsets of errors after a long run are those of the text.
TEST(JsonReader, LongRunsOfWhiteSpaceCostNothingAndKeepTheirOffsets) {
  // The run is 8 MiB of spaces, yet parsing must allocate under 64 KiB, so white space is skipped
  // without being copied.
  const std::string run(8 << 20, ' ');
  for (const std::string& text : {run + "{\"a\": [1," + run + "2]}" + run, "[" + std::string(1 << 20, '\n') + "]"}) {
    // Counting is on only around the Parse call, so building the test strings is not counted.
    countAllocations = true;
    allocated = 0;
    auto [v, err] = json::Parse(text);
    countAllocations = false;
    ASSERT_FALSE(err) << err->Text();
    EXPECT_LT(allocated, size_t{64} << 10);
  }
  EXPECT_EQ(MustParse(run + "{\"a\": [1," + run + "2]}").Find("a").Elements().size(), 2u);

  // The same fault after a short and after a long run: the offset moves by
  // the run's length.
  for (const char* tail : {"x]", "1,]", "\"a\" 1]", "1"}) {
    SCOPED_TRACE(tail);
    auto offsetAfter = [&](size_t spaces) {
      auto err = json::Parse("[" + std::string(spaces, '\t') + tail).err;
      return err ? err->Text() : std::string();
    };
    const std::string shortRun = offsetAfter(10);
    const std::string longRun = offsetAfter(10 + 100000);
    ASSERT_FALSE(shortRun.empty());
    const size_t at = shortRun.find("offset ");
    if (at == std::string::npos) {
      EXPECT_EQ(longRun, shortRun);
      continue;
    }
    const size_t shortOffset = std::stoul(shortRun.substr(at + 7));
    ASSERT_NE(longRun.find("offset "), std::string::npos) << longRun;
    EXPECT_EQ(std::stoul(longRun.substr(longRun.find("offset ") + 7)), shortOffset + 100000) << longRun;
  }
  // Inside a string, white space is the string's own: a long run of line
  // feeds there is still refused, a long run of spaces kept.
  EXPECT_TRUE(json::Parse("[\"" + std::string(10000, '\n') + "\"]").err);
  EXPECT_EQ(MustParse("[\"" + std::string(10000, ' ') + "\"]").Elements().at(0).AsString().size(), 10000u);
}
