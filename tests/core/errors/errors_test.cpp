/*
 * Tests the error type: how an Error's text is built from its template, what and value, how causes
 * chain and print, how wrapping helpers turn foreign errors into Error values, how matching walks
 * the cause chain by ID, how MultiError gathers errors, how Sprintf directives print errors, and
 * how errors write to JSON and read back. Two helpers carry most tests: make builds a code-500
 * Error with a chosen template, what and value, and toJSON writes any error through json::Writer
 * into a string.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors/errors.h"
#include "core/json/writer.h"
#include "core/text/format.h"

namespace tarn {
namespace {

// Writes the error through its own WriteJSON, so the JSON tests compare whole documents as
// strings, member order included.
std::string toJSON(const Err& e) {
  std::string out;
  json::Writer w(out);
  e->WriteJSON(w);
  return out;
}

// The code is fixed at 500 because only the text, ID, what and value matter to the formatting
// cases; what and value default to empty, which prints as "<nil>" when a template asks for a
// value.
std::shared_ptr<Error> make(std::string id, std::string text, std::string what = {}, ErrorValue value = {}) {
  auto e = std::make_shared<Error>(500, std::move(id), std::move(text));
  e->what = std::move(what);
  e->value = std::move(value);
  return e;
}

// An empty template falls back to the ID, and an empty ID to "runtime error". One placeholder is
// filled from what alone; two take what and value in that order, whatever type the value holds.
TEST(ErrorText, PlaceholderCountDecidesFormatting) {
  struct Case {
    std::string text, id, what;
    ErrorValue value;
    std::string want;
  } cases[] = {
      // No placeholder: the text as it is.
      {"Plain text", "x", "w", {}, "Plain text"},
      {"", "error.some.id", "w", {}, "error.some.id"},
      {"", "", "w", {}, "runtime error"},
      {"Argument %s is missing", "x", "port", {}, "Argument port is missing"},
      {"Argument %s is invalid (value: %v)", "x", "port", std::string("abc"), "Argument port is invalid (value: abc)"},
      {"Argument %s is invalid (value: %v)", "x", "port", int64_t{-3}, "Argument port is invalid (value: -3)"},
      {"Argument %s is invalid (value: %v)", "x", "port", true, "Argument port is invalid (value: true)"},
      {"Argument %s is invalid (value: %v)", "x", "port", {}, "Argument port is invalid (value: <nil>)"},
      {"Invalid Type %s, expected: %s", "x", "discord", std::string("slack"), "Invalid Type discord, expected: slack"},
      // The count is the '%' characters less the "%%" pairs: three less one
      // is two, so what and value are both given.
      {"100%% of %s", "x", "disk", {}, "100% of disk%!(EXTRA <nil>)"},
      // Two less one is one: formatted with what alone.
      {"50%%", "x", "w", {}, "50%%!(EXTRA string=w)"},
  };
  // Each case is rebuilt through make and judged only by Text(), so code and stack play no part
  // here.
  for (const auto& c : cases) {
    auto e = make(c.id, c.text, c.what, c.value);
    EXPECT_EQ(e->Text(), c.want) << c.text;
  }
}

TEST(ErrorText, CausesFollowOnIndentedLines) {
  // Three levels: a plain cause under an ArgumentInvalid under a JSONUnmarshal; each level adds
  // "\nCaused by:\n\t" before the next one's text.
  Err inner = NewPlain("connection refused");
  Err mid = errors::ArgumentInvalid.WithCause("host", std::string("h"), inner);
  Err top = errors::JSONUnmarshal.Wrap(mid);
  EXPECT_EQ(top->Text(),
            "JSON failed to unmarshal data\nCaused by:\n\tArgument host is invalid (value: h)\nCaused by:\n\t"
            "connection refused");
}

// With fills what and value on a copy; the predefined error keeps code 404 and its ID.
TEST(ErrorMaking, CopiesFromPredefinedErrors) {
  Err e = errors::NotFound.With("Storage", std::string("abc"));
  auto own = As<Error>(e);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->code, 404);
  EXPECT_EQ(own->id, "error.notfound");
  EXPECT_EQ(own->Text(), "Storage abc Not Found");
  EXPECT_TRUE(errors::NotFound.what.empty()) << "the predefined error must stay untouched";
  // Wrapping no error gives no error, so a caller can wrap a result without checking it first.
  EXPECT_EQ(errors::ArgumentMissing.Wrap(nullptr), nullptr);
  EXPECT_EQ(errors::Runtime.New()->Text(), "Runtime Error");
}

TEST(ErrorMaking, StackStartsAtTheCreationSiteAndIsBounded) {
  // The next line is the creation site, so the first stack frame must name exactly that line.
  const int line = __LINE__ + 1;
  Err e = errors::ArgumentMissing.With("x");
  auto own = As<Error>(e);
  ASSERT_EQ(own->stack.size(), 1u);
  EXPECT_NE(own->stack[0].file.find("errors_test.cpp"), std::string::npos);
  EXPECT_EQ(own->stack[0].line, static_cast<uint32_t>(line));

  // Deep recursion still gives at most 32 locations.
  std::function<Err(int)> deep = [&](int n) -> Err {
    // Sixty nested calls would give more than 32 frames if nothing bounded them; the lower bound
    // of 10 shows the frames above the creation site are still kept.
    if (n == 0) return errors::Runtime.New();
    return deep(n - 1);
  };
  auto d = As<Error>(deep(60));
  EXPECT_LE(d->Frames().size(), 32u);
  EXPECT_GT(d->Frames().size(), 10u);

  // %+v starts with the plain text, and rfind from position 0 is a starts-with check; the file and
  // line of creation follow later in the output.
  const std::string plus = text::Sprintf("%+v", e);
  EXPECT_EQ(plus.rfind("Argument x is missing\n", 0), 0u) << plus;
  EXPECT_NE(plus.find(text::Sprintf("errors_test.cpp:%d", line)), std::string::npos) << plus;
}

TEST(ErrorWrapping, AroundListsOfCauses) {
  Err a = errors::ArgumentMissing.With("a");
  Err b = errors::ArgumentMissing.With("b");
  Err c = errors::ArgumentMissing.With("c");
  Err top = errors::JSONUnmarshal.New();

  // A null top gives null whatever the causes; an empty list hands back the very same top pointer.
  EXPECT_EQ(WrapErrors(nullptr, {a, b}), nullptr);
  EXPECT_EQ(WrapErrors(top, {}), top);
  EXPECT_EQ(WrapErrors(top, {nullptr})->Text(), "JSON failed to unmarshal data");
  EXPECT_EQ(WrapErrors(top, {a})->Text(), "JSON failed to unmarshal data\nCaused by:\n\tArgument a is missing");
  // Several causes nest: top <- a <- b <- c.
  Err nested = WrapErrors(top, {a, b, c});
  EXPECT_EQ(nested->Text(),
            "JSON failed to unmarshal data\nCaused by:\n\tArgument a is missing\nCaused by:\n\tArgument b is "
            "missing\nCaused by:\n\tArgument c is missing");
  // An absent first cause must not turn the failure into a success.
  Err skipped = WrapErrors(top, {nullptr, b});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Text(), "JSON failed to unmarshal data\nCaused by:\n\tArgument b is missing");
  // A foreign error becomes an "error.runtime" Error with its message.
  Err foreign = WrapErrors(NewPlain("disk full"), {a});
  auto own = As<Error>(foreign);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->code, 500);
  EXPECT_EQ(own->id, "error.runtime");
  EXPECT_EQ(foreign->Text(), "disk full\nCaused by:\n\tArgument a is missing");
}

TEST(ErrorWrapping, MessagesAndStacks) {
  Err cause = NewPlain("boom");
  // WrapMessage makes a code-500 runtime Error whose own text is the message and whose cause is
  // the given error.
  Err m = WrapMessage("Failed to restore proxy", cause);
  auto own = As<Error>(m);
  EXPECT_EQ(own->code, 500);
  EXPECT_EQ(own->id, "error.runtime");
  EXPECT_EQ(m->Text(), "Failed to restore proxy\nCaused by:\n\tboom");
  EXPECT_EQ(WrapMessage("x", nullptr), nullptr);

  // A foreign error gets a runtime Error around it with empty text, so the outer line falls back
  // to the ID; an Error already of this type keeps its ID and text unchanged.
  Err s = WithStack(cause);
  EXPECT_EQ(s->Text(), "error.runtime\nCaused by:\n\tboom");
  Err kept = WithStack(errors::ArgumentMissing.With("x"));
  EXPECT_EQ(As<Error>(kept)->id, "error.argument.missing");
  EXPECT_EQ(kept->Text(), "Argument x is missing");
  EXPECT_EQ(WithStack(nullptr), nullptr);
}

TEST(ErrorMatching, ByIDAlongTheChain) {
  Err chain = errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.WithCause("id", std::string("x"), NewPlain("bad")));
  EXPECT_TRUE(Is(chain, errors::JSONUnmarshal));
  EXPECT_TRUE(Is(chain, errors::ArgumentInvalid));
  EXPECT_FALSE(Is(chain, errors::NotFound));
  // Only the ID counts: another text or code still matches.
  Error sameID(1, "error.argument.invalid", "something else");
  EXPECT_TRUE(Is(chain, sameID));
  // An empty target ID matches every Error, and also foreign errors only by
  // identity.
  EXPECT_TRUE(Is(chain, Error()));
  EXPECT_FALSE(Is(NewPlain("x"), Error()));
  EXPECT_FALSE(Is(nullptr, errors::Runtime));
  Err plain = NewPlain("x");
  // A plain error still matches itself, since foreign errors compare by identity.
  EXPECT_TRUE(Is(plain, plain));

  // Matching does not look inside a MultiError.
  MultiError multi;
  multi.Append(errors::NotFound.With("a", std::string("b")));
  Err gathered = multi.AsError();
  // AsError wraps the gathered errors in a runtime Error, so the chain matches Runtime but not the
  // IDs of the errors inside.
  EXPECT_TRUE(Is(gathered, errors::Runtime));
  EXPECT_FALSE(Is(gathered, errors::NotFound));
}

TEST(MultiErrorText, CountAndLines) {
  // Nothing appended gives empty text and a null error; appending null adds nothing.
  MultiError m;
  EXPECT_EQ(m.Text(), "");
  EXPECT_EQ(m.AsError(), nullptr);
  m.Append(nullptr);
  EXPECT_TRUE(m.Empty());
  m.Append(WrapMessage("Failed to restore proxy", NewPlain("refused")));
  m.Append(NewPlain("second"));
  // The text opens with the count and a colon, then each error's full text, causes included, each
  // followed by a newline.
  EXPECT_EQ(m.Text(), "2 Errors:\nFailed to restore proxy\nCaused by:\n\trefused\nsecond\n");
  Err e = m.AsError();
  auto own = As<Error>(e);
  EXPECT_EQ(own->code, 500);
  EXPECT_EQ(own->id, "error.runtime");
  // The wrapper has no text of its own, so its Text shows the ID and then the list as its cause.
  EXPECT_TRUE(own->text.empty());
  EXPECT_EQ(e->Text(),
            "error.runtime\nCaused by:\n\t2 Errors:\nFailed to restore proxy\nCaused by:\n\trefused\nsecond\n");
}

TEST(ErrorFormatting, Directives) {
  Err e = errors::ArgumentInvalid.With("port", std::string("a\"b"));
  const std::string t = "Argument port is invalid (value: a\"b)";
  EXPECT_EQ(text::Sprintf("%s", e), t);
  EXPECT_EQ(text::Sprintf("%v", e), t);
  EXPECT_EQ(text::Sprintf("%q", e), "\"Argument port is invalid (value: a\\\"b)\"");
  // A numeric directive prints nothing for an error, leaving the brackets empty.
  EXPECT_EQ(text::Sprintf("[%d]", e), "[]");
  // %#v shows the raw template rather than the filled text, the stored what and value, and a nil
  // cause.
  EXPECT_EQ(text::Sprintf("%#v", e),
            "&errors.Error{Code:400, ID:\"error.argument.invalid\", Text:\"Argument %s is invalid (value: %v)\", "
            "What:\"port\", Value:\"a\\\"b\", Cause:error(nil)}");
  // A null error prints differently under %s and %v.
  EXPECT_EQ(text::Sprintf("%s", Err()), "%!s(<nil>)");
  EXPECT_EQ(text::Sprintf("%v", Err()), "<nil>");
  // Plain errors format as their message, padded like text.
  EXPECT_EQ(text::Sprintf("%-6s|%q", NewPlain("ab"), NewPlain("c")), "ab    |\"c\"");
}

TEST(ErrorJSON, WrittenWithoutStackAndEmptyMembers) {
  // The stack never appears, and the text member holds the template while what and value are
  // written beside it.
  Err e = errors::JSONUnmarshal.Wrap(errors::ArgumentInvalid.With("port", int64_t{7}));
  EXPECT_EQ(toJSON(e),
            R"({"type":"error","code":400,"id":"error.json.unmarshal","text":"JSON failed to unmarshal data",)"
            R"("cause":{"type":"error","code":400,"id":"error.argument.invalid",)"
            R"j("text":"Argument %s is invalid (value: %v)","what":"port","value":7}})j");
  // Foreign causes are named after their kind; a plain message adds nothing.
  Err foreign = errors::JSONUnmarshal.Wrap(NewPlain("unexpected end of input <eof>", "SyntaxError"));
  EXPECT_EQ(toJSON(foreign),
            R"({"type":"error","code":400,"id":"error.json.unmarshal","text":"JSON failed to unmarshal data",)"
            R"("cause":{"type":"error","code":500,"id":"error.runtime.SyntaxError",)"
            R"("text":"unexpected end of input \u003ceof\u003e"}})");
  EXPECT_EQ(toJSON(WrapMessage("m", NewPlain("x"))),
            R"({"type":"error","code":500,"id":"error.runtime","text":"m",)"
            R"("cause":{"type":"error","code":500,"id":"error.runtime","text":"x"}})");
  MultiError multi;
  multi.Append(NewPlain("a"));
  // The outer member has no text because its text is empty; the gathered list appears as a
  // MultiError-kind cause.
  EXPECT_EQ(toJSON(multi.AsError()),
            R"({"type":"error","code":500,"id":"error.runtime",)"
            R"("cause":{"type":"error","code":500,"id":"error.runtime.MultiError","text":"1 Errors:\na\n"}})");
}

TEST(ErrorJSON, ReadsBackAndRequiresTheType) {
  Err e = errors::NotFound.WithCause("Storage", std::string("x"), errors::Runtime.New());
  std::shared_ptr<Error> back;
  // FromJSON returns null on success; writing the result again gives the same JSON, cause
  // included.
  ASSERT_EQ(Error::FromJSON(toJSON(e), back), nullptr);
  EXPECT_EQ(back->code, 404);
  EXPECT_EQ(back->id, "error.notfound");
  EXPECT_EQ(back->Text(), e->Text());
  EXPECT_TRUE(Is(back->cause, errors::Runtime));
  EXPECT_EQ(toJSON(back), toJSON(e));

  struct Bad {
    std::string json;
  } bad[] = {{R"({"code":400,"id":"x"})"}, {R"({"type":"Error","id":"x"})"},          {R"({"type":5})"}, {R"([1])"},
             {R"({"type":"error")"},       {R"({"type":"error","cause":{"id":"x"}})"}};
  // Each bad input lacks a valid "type": missing, wrongly cased, not a string, not an object, cut
  // off, or missing inside the cause. Each one fails as a JSON unmarshal error and leaves the
  // output null.
  for (const auto& b : bad) {
    std::shared_ptr<Error> out;
    Err err = Error::FromJSON(b.json, out);
    EXPECT_TRUE(Is(err, errors::JSONUnmarshal)) << b.json;
    EXPECT_EQ(out, nullptr) << b.json;
  }
}

TEST(ErrorsFromTheSystem, ErrnoAndExceptions) {
  // The errno error reads as operation, path and system message, and is named PathError.
  Err e = FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(e->Text(), "open /nope: no such file or directory");
  EXPECT_EQ(e->KindName(), "PathError");
  try {
    // A parse of "{" must throw; if it returns, the test fails. The library's parse exception is
    // then named SyntaxError.
    auto j = nlohmann::json::parse("{");
    ADD_FAILURE() << j.dump();
  } catch (const std::exception& ex) {
    EXPECT_EQ(FromException(ex)->KindName(), "SyntaxError");
  }
}

}  // namespace
}  // namespace tarn
