/*
 * Checks the JSON writer's exact output: Quote's string escaping, AppendDouble's number text, and
 * a Writer building nested objects and arrays, with WriteSortedMap ordering map keys. The escaping
 * cases also confirm that nlohmann's parser accepts each quoted result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/json/writer.h"

namespace tarn::json {
namespace {

TEST(JSONWriter, EscapesLikeGo) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\rret\\", R"("line\nfeed\ttab\rret\\")"},
      {std::string_view("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001f\x7f\\u0000\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff\xC3(", R"("bad\ufffd\ufffd(")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    // What we write is valid JSON that reads back (invalid bytes aside).
    EXPECT_TRUE(nlohmann::json::accept(Quote(c.in))) << c.in;
  }
}

// The cases pin down where the form switches: 1e20 prints every digit but 1e21 uses an exponent,
// and 1e-6 prints as a decimal but 1e-7 uses an exponent. NaN has no JSON number form, so it is
// written as null.
TEST(JSONWriter, DoublesInShortestForm) {
  struct {
    double v;
    std::string_view want;
  } cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

// Commas go only between members, so an empty {} or [] stays empty, and Raw text goes in unquoted
// and unchanged. The largest uint64 comes out in full through Uint. WriteSortedMap writes keys in
// ascending byte order, so upper-case "Z" comes before "a", and "a" before "aa".
TEST(JSONWriter, StructureAndSortedMaps) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Raw(R"({"n":1e3})");
  w.EndArray();
  w.Key("m");
  const std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"Z", 0}, {"aa", 3}};
  WriteSortedMap(w, m, [](Writer& ww, int v) { ww.Int(v); });
  w.Key("s");
  w.String("x&y");
  w.Key("d");
  w.Double(2.5);
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null,{},[],{"n":1e3}],"m":{"Z":0,"a":1,"aa":3,"b":2},)"
                 R"("s":"x\u0026y","d":2.5})");
}

}  // namespace
}  // namespace tarn::json
