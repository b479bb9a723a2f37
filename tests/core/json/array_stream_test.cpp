/*
 * Tests for json::ArrayStream, which reads one JSON array and hands each element to an `element`
 * handler. The array is either the whole document or a named member of the root object, and the
 * text may arrive in pieces of any size. Other handlers take part as well: `restart` runs when a
 * list begins again, `member` receives the root's other members whole, `wrongKind` reports a list
 * of the wrong JSON kind, and `wants` picks which lists are read. readList is the driver most
 * cases share: it calls Feed piece by piece, calls Finish only if every Feed succeeded, and
 * records what the handlers saw. Each case runs at several piece sizes, so a result cannot depend
 * on where the text is cut.
 */
#include "core/json/array_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = tarn::json;
using tarn::Err;

namespace {

// What a stream gave: the elements' texts, and the failure.
struct Read {
  // Raw text of each element given since the last restart, so after a read it holds only the last
  // list's elements.
  std::vector<std::string> elements;
  // Number of times the restart handler ran.
  int restarts = 0;
  // Text of the error from Feed or Finish; left empty when the whole read succeeded.
  std::string err;
};

// Feeds `text` in pieces of `piece` bytes (0: whole).
Read readList(std::string_view member, std::string_view text, size_t piece) {
  Read r;
  // The handlers capture `r` by reference; `s` and `r` are both locals here, so `r` outlives every
  // call the stream makes.
  json::ArrayStream s(member, {.element = [&](const json::Value& v) -> Err {
                                 r.elements.emplace_back(v.Raw());
                                 return nullptr;
                               },
                               .restart =
                                   [&] {
                                     ++r.restarts;
                                     // Clearing here is what makes a repeated member replace the
                                     // earlier list, and makes a null list leave nothing behind.
                                     r.elements.clear();
                                   },
                               .wrongKind = nullptr,
                               .member = nullptr,
                               .wants = nullptr});
  Err err;
  // A piece of 0 makes the step the whole length, so the loop runs once. Example: 7 bytes in
  // pieces of 3 feed bytes 0–2, 3–5 and then 6, because substr clamps the last piece. The loop
  // stops at the first error, so Feed is never called after a failure.
  for (size_t at = 0; at < text.size() && !err; at += piece == 0 ? text.size() : piece) {
    err = s.Feed(text.substr(at, piece == 0 ? text.size() : piece));
  }
  // Finish is what reports a text that stops before the document ends, so it runs only when
  // feeding succeeded.
  if (!err) err = s.Finish();
  if (err) r.err = err->Text();
  return r;
}

using List = std::vector<std::string>;

// Any cut of the text must yield the same elements, each as its raw text with its escapes kept as
// written, and no error.
TEST(ArrayStream, GivesEachElementWhateverThePieces) {
  struct Case {
    const char* name;
    const char* member;
    const char* text;
    List elements;
  };
  const Case cases[] = {
      {"bare list",
       "",
       R"([{"a":1}, 2 ,"x",null,[1,[2]],true])",
       {R"({"a":1})", "2", R"("x")", "null", "[1,[2]]", "true"}},
      {"empty bare list", "", " [ ] ", {}},
      {"null document", "", "null", {}},
      {"data member among others",
       "data",
       R"({"meta":{"d":[9]},"data":[{"s":"]}\"[{"},-1.5e3],"n":[1]})",
       {R"({"s":"]}\"[{"})", "-1.5e3"}},
      {"member in another case", "data", R"({"DATA":[1,2]})", {"1", "2"}},
      {"absent member", "data", R"({"other":[1]})", {}},
      {"null member", "data", R"({"data":null})", {}},
      {"null document with a member", "data", " null ", {}},
      {"the last member wins", "data", R"({"data":[1,2],"x":0,"data":[3]})", {"3"}},
      {"a later null empties", "data", R"({"data":[1,2],"data":null})", {}},
      {"escapes and unicode", "data", R"({"d\u0061ta":["a\\\"b","\u00e9"]})", {R"("a\\\"b")", R"("\u00e9")"}},
      {"scalar at the end of a bare list", "", "[1,22]", {"1", "22"}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 cut inside strings, escapes and numbers. In "[1,22]" a cut can fall
    // between the two digits of the last number.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = readList(c.member, c.text, piece);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.elements, c.elements);
    }
  }
}

// Truncated, malformed or wrongly typed documents must fail with the expected text, whether they
// are fed whole or a byte at a time.
TEST(ArrayStream, RefusesWhatIsNotOneCompleteDocument) {
  struct Case {
    const char* name;
    const char* member;
    const char* text;
    const char* err;
  };
  // An empty expected error stands for "whatever json::Parse reports for the whole text". It is
  // used for faults inside a single value.
  const Case cases[] = {
      {"cut inside an element", "data", R"({"data":[{"a":1},{"a")", "unexpected end of JSON input"},
      {"cut after an element", "data", R"({"data":[{"a":1},)", "unexpected end of JSON input"},
      {"cut after the list", "data", R"({"data":[1])", "unexpected end of JSON input"},
      {"empty text", "data", "", "unexpected end of JSON input"},
      {"cut inside a number at the end", "", "[1", "unexpected end of JSON input"},
      {"garbage after the document", "", "[1] x", "invalid character 'x' after top-level value (at offset 4)"},
      {"missing comma", "", "[1 2]", "invalid character '2' after array element (at offset 3)"},
      {"key without quotes", "data", "{data:[]}",
       "invalid character 'd' looking for beginning of object key string (at offset 1)"},
      {"bad element", "", "[{\"a\":}]", ""},
      {"bad other member", "data", R"({"x":[1,],"data":[]})", ""},
      {"list of the wrong kind", "data", R"({"data":{"a":1}})",
       "json: cannot unmarshal object into field data of type []"},
      {"document of the wrong kind", "", R"("text")", "json: cannot unmarshal string into value of type []"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = readList(c.member, c.text, piece);
      // An empty `err` field in a case selects the comparison with a one-shot parse.
      if (*c.err == '\0') {
        // A fault inside one value reads as the whole text read at once
        // reads it, at the same offset.
        auto whole = json::Parse(c.text);
        ASSERT_NE(whole.err, nullptr);
        EXPECT_EQ(r.err, whole.err->Text());
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

// Reset must run the restart handler, and an error returned by the element handler must end the
// read at once.
TEST(ArrayStream, ResetStartsAgainAndAFailureOfTheHandlerEndsTheRead) {
  Read r;
  int seen = 0;
  const Err stop = tarn::NewPlain("stop");
  json::ArrayStream s("", {.element = [&](const json::Value& v) -> Err {
                             r.elements.emplace_back(v.Raw());
                             // `seen` is not cleared by Reset. Trace: "1" and "2" from the first
                             // feed bring it to 2, then "5" brings it to 3 and returns `stop`, so
                             // "6", "7" and "8" are never given.
                             return ++seen == 3 ? stop : nullptr;
                           },
                           .restart = [&] { r.elements.clear(); },
                           .wrongKind = nullptr,
                           .member = nullptr,
                           .wants = nullptr});
  // Half a text, then the whole text again from the start.
  ASSERT_FALSE(s.Feed("[1,2,"));
  // Reset drops the half-read list. The elements are empty afterwards because the restart handler
  // ran.
  s.Reset();
  EXPECT_TRUE(r.elements.empty());
  // The test expects Feed to return the handler's own error object.
  EXPECT_EQ(s.Feed("[5,6,7,8]"), stop);
  EXPECT_EQ(r.elements, (List{"5"}));
}

}  // namespace

TEST(ArrayStream, GivesTheOtherMembersOfTheRootWithTheirNames) {
  // "Data" and "data" both match the list "data", ignoring case. The count reaches 2 at "Data",
  // and the trailing null's restart sets it back to 0.
  const std::string text = R"({"head":{"a":[1]},"Data":[1,2],"n":7,"s\u0041":"x","data":null})";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
    std::vector<std::pair<std::string, std::string>> members;
    size_t elements = 0;
    json::ArrayStream s("data", {.element = [&](const json::Value&) -> Err {
                                   ++elements;
                                   return nullptr;
                                 },
                                 .restart = [&] { elements = 0; },
                                 .wrongKind = nullptr,
                                 .member = [&](std::string_view name, const json::Value& v) -> Err {
                                   members.emplace_back(name, v.Raw());
                                   return nullptr;
                                 },
                                 .wants = nullptr});
    Err err;
    for (size_t at = 0; at < text.size() && !err; at += piece == 0 ? text.size() : piece) {
      err = s.Feed(std::string_view(text).substr(at, piece == 0 ? text.size() : piece));
    }
    if (!err) err = s.Finish();
    ASSERT_EQ(err, nullptr) << piece;
    // The list's members, "Data" and "data", are not given; the last, null, empties it.
    EXPECT_EQ(elements, 0u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"head", R"({"a":[1]})"}, {"n", "7"}, {"sA", R"("x")"}};
    EXPECT_EQ(members, want) << piece;
  }
}

// Several lists of one document: each element and each restart names its
// list, the last member of each name wins on its own, other members are
// given whole, a list of the wrong kind names its member, and the elements
// of a list nobody wants are passed over.
TEST(ArrayStream, FollowsSeveralListsOfTheRoot) {
  // List 0 is "a" and list 1 is "b". Trace: "b" gives restart 1 and 9; "a" gives restart 0, then 1
  // and the object; "n" and "c" go to `member`; "B" gives restart 1, then 3 and 4; "A":null gives
  // only restart 0. The "b" nested inside "n" is not a list, because only root members are
  // matched.
  const std::string text = R"({"b":[9],"a":[1,{"x":[2]}],"n":{"b":[5]},"B":[3,4],"c":[0],"A":null})";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{4}}) {
    std::vector<std::string> seen;
    std::vector<std::string> members;
    // The handlers ask the stream which list they are called for.
    json::ArrayStream* stream = nullptr;
    json::ArrayStream s(std::vector<std::string>{"a", "b"},
                        {.element = [&](const json::Value& v) -> Err {
                           seen.push_back(std::to_string(stream->Current()) + ":" + std::string(v.Raw()));
                           return nullptr;
                         },
                         .restart = [&] { seen.push_back("restart " + std::to_string(stream->Current())); },
                         .wrongKind = nullptr,
                         .member = [&](std::string_view name, const json::Value& v) -> Err {
                           members.push_back(std::string(name) + "=" + std::string(v.Raw()));
                           return nullptr;
                         },
                         .wants = nullptr});
    // Current() tells the handlers which list, by index, they are being called for.
    stream = &s;
    Err err;
    for (size_t at = 0; at < text.size() && !err; at += piece == 0 ? text.size() : piece) {
      err = s.Feed(std::string_view(text).substr(at, piece == 0 ? text.size() : piece));
    }
    if (!err) err = s.Finish();
    ASSERT_EQ(err, nullptr) << piece;
    const std::vector<std::string> want = {"restart 1", "1:9", "restart 0", "0:1",      "0:{\"x\":[2]}",
                                           "restart 1", "1:3", "1:4",       "restart 0"};
    EXPECT_EQ(seen, want) << piece;
    EXPECT_EQ(members, (std::vector<std::string>{R"(n={"b":[5]})", "c=[0]"})) << piece;
  }

  // No Finish follows: the wrong kind of the "B" member makes Feed itself fail.
  json::ArrayStream s(std::vector<std::string>{"a", "b"},
                      {.element = nullptr,
                       .restart = nullptr,
                       .wrongKind = [](const json::Value& v, std::string_view field) -> Err {
                         return tarn::NewPlain(std::string(field) + " is " + std::string(v.Raw()));
                       },
                       .member = nullptr,
                       .wants = nullptr});
  Err err = s.Feed(R"({"a":[],"B":{"k":1}})");
  ASSERT_NE(err, nullptr);
  // The error names the list as it was given ("b"), not as it is spelled in the text ("B").
  EXPECT_EQ(err->Text(), R"(b is {"k":1})");

  // The elements of a list that is not wanted are passed over unread, in
  // pieces of any size, strings with brackets and escapes included.
  const std::string skipped = R"({"a":[{"s":"]}\"[{"},[[1]],-2.5e3,true],"b":[7,{"c":"]"}]})";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
    std::vector<std::string> given;
    json::ArrayStream w(std::vector<std::string>{"a", "b"}, {.element = [&](const json::Value& v) -> Err {
                                                               given.emplace_back(v.Raw());
                                                               return nullptr;
                                                             },
                                                             .restart = nullptr,
                                                             .wrongKind = nullptr,
                                                             .member = nullptr,
                                                             .wants = [](size_t list) { return list == 1; }});
    err = nullptr;
    for (size_t at = 0; at < skipped.size() && !err; at += piece == 0 ? skipped.size() : piece) {
      err = w.Feed(std::string_view(skipped).substr(at, piece == 0 ? skipped.size() : piece));
    }
    if (!err) err = w.Finish();
    ASSERT_EQ(err, nullptr) << piece;
    EXPECT_EQ(given, (std::vector<std::string>{"7", R"({"c":"]"})"})) << piece;
  }
}
