// Scalar values, key normalisation, finders and deleters against a real
// redis-server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/http/server_handler.h"
#include "db/connection.h"
#include "db_fixture.h"

namespace tarn::db::testing {
namespace {

// What a service does with a connection: wraps its request handler so that
// each request's context carries the connection.
http::Handler WithConnection(const Connection& conn, http::Handler next) {
  // The lambda holds its own copy of the connection and the moved handler, so it stays usable
  // after the arguments are gone. When next is empty, the request is dropped and nothing is
  // written to the response.
  return [conn, next = std::move(next)](http::ResponseWriter& w, const http::ServerRequest& r) {
    // ToContext layers the connection over the request's own context, so values the caller had
    // already put there stay visible to next; ContextTest checks both cases.
    if (next) next(w, r.WithContext(conn.ToContext(r.context())));
  };
}

using ScalarTest = DbTest;

TEST(ConnectionString, PortShownUnlessDefault) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"cache.local", 6379, "redis://cache.local"},
      {"127.0.0.1", 6380, "redis://127.0.0.1:6380"},
      {"", 0, "redis://:0"},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.Host = c.host;
    conn.Port = c.port;
    EXPECT_EQ(conn.String(), c.want);
  }
}

// Each scalar setter writes a plain string key whose text sits between double quotes; the typed
// getters strip the quotes and parse the text back.
TEST_F(ScalarTest, StoredFormsAndRoundTrips) {
  ASSERT_EQ(conn_.SetStringValue("s", "hello"), nullptr);
  ASSERT_EQ(conn_.SetIntValue("i", -42), nullptr);
  ASSERT_EQ(conn_.SetBoolValue("b", true), nullptr);
  ASSERT_EQ(conn_.SetDurationValue("d", Duration(std::chrono::minutes(90))), nullptr);
  auto [when, terr] = ParseRFC3339("2022-10-31T08:35:38.5Z");
  ASSERT_EQ(terr, nullptr);
  ASSERT_EQ(conn_.SetTimeValue("t", when), nullptr);
  auto [url, uerr] = Url::Parse("https://example.com/a?b=1");
  ASSERT_EQ(uerr, nullptr);
  ASSERT_EQ(conn_.SetURLValue("u", url), nullptr);

  // What the server holds: every value between double quotes.
  EXPECT_EQ(raw_->Get("s"), "\"hello\"");
  EXPECT_EQ(raw_->Get("i"), "\"-42\"");
  EXPECT_EQ(raw_->Get("b"), "\"true\"");
  // Ninety minutes is written in hours, minutes and seconds: 1h30m0s.
  EXPECT_EQ(raw_->Get("d"), "\"1h30m0s\"");
  // The half second parsed from ...38.5Z is not kept, so the stored text ends at whole seconds.
  EXPECT_EQ(raw_->Get("t"), "\"2022-10-31T08:35:38Z\"");
  EXPECT_EQ(raw_->Get("u"), "\"https://example.com/a?b=1\"");
  // TTL answers -1 for a key that exists with no expiry, so the setters set no expiry.
  EXPECT_EQ(raw_->Run({"TTL", "s"}).integer, -1);

  EXPECT_EQ(conn_.GetStringValue("s").value, "hello");
  EXPECT_EQ(conn_.GetIntValue("i").value, -42);
  EXPECT_TRUE(conn_.GetBoolValue("b").value);
  EXPECT_EQ(conn_.GetDurationValue("d").value, Duration(std::chrono::minutes(90)));
  auto t = conn_.GetTimeValue("t");
  ASSERT_EQ(t.err, nullptr);
  // The time read back is the truncated one, the same text as stored.
  EXPECT_EQ(t.value.RFC3339(), "2022-10-31T08:35:38Z");
  auto u = conn_.GetURLValue("u");
  ASSERT_EQ(u.err, nullptr);
  EXPECT_EQ(u.value.String(), "https://example.com/a?b=1");
}

TEST_F(ScalarTest, QuotesAreStrippedOnReadingAndKeysNormalised) {
  // The key is trimmed and lower-cased before use, so "  Mixed:KEY  " lands on mixed:key, while
  // the value's inner quotes are written as given.
  ASSERT_EQ(conn_.SetStringValue("  Mixed:KEY  ", "say \"hi\""), nullptr);
  EXPECT_EQ(raw_->Get("mixed:key"), "\"say \"hi\"\"");
  // Every quote at either end goes, not only one pair.
  EXPECT_EQ(conn_.GetStringValue("MIXED:key").value, "say \"hi");
  // Three leading and two trailing quotes around x all go, which leaves x.
  raw_->Run({"SET", "q", "\"\"\"x\"\""});
  EXPECT_EQ(conn_.GetStringValue("q").value, "x");
}

TEST_F(ScalarTest, MissingKeysAndBadTexts) {
  // The key as the caller wrote it.
  auto s = conn_.GetStringValue(" Nope ");
  // The not-found error carries the key as the caller passed it, with its spaces and case, not the
  // normalised form.
  EXPECT_EQ(IdOf(s.err), "error.notfound");
  EXPECT_EQ(WhatOf(s.err), "key");
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(s.err)->value), " Nope ");

  // Typed getters wrap the not-found error; matching through the chain
  // still recognises it.
  auto i = conn_.GetIntValue("nope");
  // The typed getter's own id is error.runtime; Is walks the cause chain and still finds NotFound
  // under it.
  EXPECT_EQ(IdOf(i.err), "error.runtime");
  EXPECT_TRUE(Is(i.err, errors::NotFound));

  raw_->Run({"SET", "n", "\"12a\""});
  auto bad = conn_.GetIntValue("n");
  ASSERT_NE(bad.err, nullptr);
  // The integer parse error's text reaches the caller unchanged.
  EXPECT_EQ(bad.err->Text(), "strconv.Atoi: parsing \"12a\": invalid syntax");

  raw_->Run({"SET", "t", "\"yesterday\""});
  auto t = conn_.GetTimeValue("t");
  EXPECT_EQ(IdOf(t.err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(t.err), "time");
  // A stored time that does not parse reads as the zero time, with an invalid-argument error whose
  // what is time.
  EXPECT_TRUE(t.value.IsZero());
  // A read failure comes with the current time, not the zero time.
  auto tm = conn_.GetTimeValue("missing");
  EXPECT_NE(tm.err, nullptr);
  EXPECT_FALSE(tm.value.IsZero());

  raw_->Run({"SET", "d", "\"10\""});
  // A bare number has no unit, so "10" is refused as a duration, and the parse failure is kept as
  // the cause.
  auto d = conn_.GetDurationValue("d");
  EXPECT_EQ(IdOf(d.err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(d.err), "duration");
  EXPECT_NE(std::dynamic_pointer_cast<const Error>(d.err)->cause, nullptr);

  raw_->Run({"SET", "u", "\"http://[::1\""});
  // The unclosed IPv6 bracket makes the stored URL unparsable.
  auto u = conn_.GetURLValue("u");
  EXPECT_EQ(IdOf(u.err), "error.argument.invalid");
  EXPECT_EQ(WhatOf(u.err), "url");
}

// The table pins what GetBoolValue returns for each stored text. Among these cases only false, 0
// and yes read as false; the empty text, unknown words and TRUE all read as true.
TEST_F(ScalarTest, BooleanContainment) {
  struct Case {
    std::string stored;
    bool want;
  } cases[] = {
      {"ok", true}, {"ON", true},     {"1", true},  {"true", true}, {"", true},
      {"no", true}, {"false", false}, {"0", false}, {"yes", false}, {"TRUE", true},
  };
  for (const auto& c : cases) {
    // Each case is stored between quotes, as the setters would store it, and then read back.
    raw_->Run({"SET", "flag", "\"" + c.stored + "\""});
    auto b = conn_.GetBoolValue("flag");
    ASSERT_EQ(b.err, nullptr);
    EXPECT_EQ(b.value, c.want) << c.stored;
  }
}

TEST_F(ScalarTest, AbsentURLWritesNothing) {
  // Passing no URL is accepted and writes no key; RawRedis shows a missing key as <nil>.
  EXPECT_EQ(conn_.SetURLValue("u", nullptr), nullptr);
  EXPECT_EQ(raw_->Get("u"), "<nil>");
}

TEST_F(ScalarTest, FindKeyWithAndWithoutPattern) {
  raw_->Run({"SET", "config:storages:abc", "1"});
  raw_->Run({"SET", "config:other:xyz", "1"});

  // The search text is trimmed and lower-cased, then matched inside the keys of the pattern.
  EXPECT_EQ(conn_.FindKey("config:*", " ABC ").value, "config:storages:abc");
  // With an empty text any key of the pattern may come back, and which one is not fixed, so the
  // test only checks that the answer is not empty.
  EXPECT_FALSE(conn_.FindKey("config:*", "").value.empty());
  // Without a pattern the key itself, when it exists.
  EXPECT_EQ(conn_.FindKey("", "Config:Other:XYZ").value, "config:other:xyz");

  // The what of the error tells which search missed: key when no pattern was given, pattern when
  // one was.
  auto k = conn_.FindKey("", "missing");
  EXPECT_EQ(IdOf(k.err), "error.notfound");
  EXPECT_EQ(WhatOf(k.err), "key");
  auto p = conn_.FindKey("nothing:*", "");
  EXPECT_EQ(IdOf(p.err), "error.notfound");
  EXPECT_EQ(WhatOf(p.err), "pattern");
}

TEST_F(ScalarTest, FindKeyAsIndexNeedsAWholeInnerSegment) {
  raw_->Run({"SET", "index:config:storages:name:main:1234", "\"1234\""});
  // Index keys end in ...:<field>:<value>:<record key>. The value MAIN is trimmed and lower-cased
  // and must equal a whole segment before the record key.
  EXPECT_EQ(conn_.FindKeyAsIndex(" MAIN ").value, "index:config:storages:name:main:1234");
  // The record key is the last segment: not an indexed value.
  EXPECT_EQ(IdOf(conn_.FindKeyAsIndex("1234").err), "error.notfound");
  // A prefix of the value, mai for main, does not match.
  EXPECT_EQ(IdOf(conn_.FindKeyAsIndex("mai").err), "error.notfound");
}

// An identifier placed in a SCAN pattern matches only itself: "ma*" must
// not reach the keys of "main", nor "m?in", "[m]ain" or "ma\\in".
TEST_F(ScalarTest, IdentifiersInPatternsMatchOnlyThemselves) {
  // Keys whose text holds a literal glob character are set next to keys that the same text, read
  // as a glob, would match.
  raw_->Run({"SET", "index:config:storages:name:main:2222", "\"2222\""});
  raw_->Run({"SET", "index:config:storages:name:ma*:1111", "\"1111\""});
  raw_->Run({"SET", "a:ma*", "1"});
  raw_->Run({"SET", "a:main", "1"});
  // The literal asterisk finds only its own index key, never the one for main.
  EXPECT_EQ(conn_.FindKeyAsIndex("ma*").value, "index:config:storages:name:ma*:1111");
  // Read as globs, each of these would match main; as identifiers, none of them matches anything.
  for (const char* value : {"m?in", "[m]ain", "ma[a-z]n", "ma\\in"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(IdOf(conn_.FindKeyAsIndex(value).err), "error.notfound");
  }
  // After the escaped text, only the trailing unescaped * remains a wildcard, so a:main stays out.
  EXPECT_EQ(conn_.FindAllKeys("a:" + tarn::db::EscapePattern("ma*") + "*").value, std::vector<std::string>{"a:ma*"});
  // Without a wildcard left, the escaped text names the key itself.
  EXPECT_EQ(conn_.FindAllKeys("a:" + tarn::db::EscapePattern("ma*")).value, std::vector<std::string>{"a:ma*"});
  // Each of the characters * ? [ ] and backslash gets a backslash in front of it.
  EXPECT_EQ(tarn::db::EscapePattern(R"(a*b?c[d]e\f)"), R"(a\*b\?c\[d\]e\\f)");
}

TEST_F(ScalarTest, FindKeyByValueSkipsHashes) {
  // v:0 is a hash, which GET cannot read; the search passes over it instead of failing.
  raw_->Run({"HSET", "v:0", "f", "x"});
  raw_->Run({"SET", "v:1", "\"Alpha\""});
  raw_->Run({"SET", "v:2", "\"beta\""});
  // The pattern is lower-cased and stored quotes are stripped before comparing, so beta finds v:2.
  // The last argument turns case-blind matching on, so alpha finds Alpha only when it is true.
  EXPECT_EQ(conn_.FindKeyByValue("V:*", "beta", false).value, "v:2");
  EXPECT_EQ(conn_.FindKeyByValue("v:*", "alpha", true).value, "v:1");
  auto miss = conn_.FindKeyByValue("v:*", "alpha", false);
  EXPECT_EQ(IdOf(miss.err), "error.notfound");
  // The error's value is the value that was searched for.
  EXPECT_EQ(std::get<std::string>(std::dynamic_pointer_cast<const Error>(miss.err)->value), "alpha");
}

TEST_F(ScalarTest, FindAllKeysAndValues) {
  raw_->Run({"SET", "a:1", "\"one\""});
  raw_->Run({"SET", "a:2", "\"\""});
  raw_->Run({"HSET", "a:3", "f", "x"});

  // The upper-case pattern is lower-cased. The hash a:3 is listed as well, since only key names
  // are collected.
  auto all = conn_.FindAllKeys("A:*");
  ASSERT_EQ(all.err, nullptr);
  // SCAN returns keys in no fixed order, so the list is sorted before it is compared.
  std::sort(all.value.begin(), all.value.end());
  EXPECT_EQ(all.value, (std::vector<std::string>{"a:1", "a:2", "a:3"}));

  // Without "*": that one key, or not found.
  EXPECT_EQ(conn_.FindAllKeys("A:1").value, std::vector<std::string>{"a:1"});
  EXPECT_EQ(IdOf(conn_.FindAllKeys("a:9").err), "error.notfound");

  // Empty values and unreadable keys are left out.
  auto values = conn_.FindAllKeysAndValues("a:*");
  ASSERT_EQ(values.err, nullptr);
  EXPECT_EQ(values.value, (std::map<std::string, std::string>{{"a:1", "one"}}));
  // A pattern without * gives an empty map here, even for a key that exists.
  EXPECT_TRUE(conn_.FindAllKeysAndValues("a:1").value.empty());
}

TEST_F(ScalarTest, DeletingKeys) {
  raw_->Run({"SET", "d:1", "x"});
  raw_->Run({"SET", "d:2", "x"});
  raw_->Run({"SET", "keep", "x"});
  // The key is trimmed and lower-cased before deletion; deleting a key that was never there is not
  // an error either.
  EXPECT_EQ(conn_.DeleteKey(" D:1 "), nullptr);
  EXPECT_EQ(conn_.DeleteKey("never-there"), nullptr);
  EXPECT_EQ(raw_->Keys(), (std::vector<std::string>{"d:2", "keep"}));

  EXPECT_EQ(conn_.DeleteAllKeys("d:*"), nullptr);
  EXPECT_EQ(raw_->Keys(), std::vector<std::string>{"keep"});
  // Nothing matching is not a failure, with or without "*".
  EXPECT_EQ(conn_.DeleteAllKeys("d:*"), nullptr);
  EXPECT_EQ(conn_.DeleteAllKeys("d:1"), nullptr);
  // An empty match is only logged, with the pattern as given.
  EXPECT_NE(logs_.Plain().find("No key matched pattern d:*"), std::string::npos);
}

TEST_F(ScalarTest, ServerGoneAndBack) {
  // ASSERT_NO_FATAL_FAILURE stops the test here if the helper's own assertions failed.
  ASSERT_NO_FATAL_FAILURE(UseOwnServer());
  ASSERT_EQ(conn_.SetStringValue("k", "v"), nullptr);
  server_->Stop();

  EXPECT_NE(conn_.Ping(), nullptr);
  auto g = conn_.GetStringValue("k");
  // An unreachable server gives a runtime error that must not pass for a missing key.
  EXPECT_EQ(IdOf(g.err), "error.runtime");
  EXPECT_FALSE(Is(g.err, errors::NotFound));
  EXPECT_EQ(IdOf(conn_.SetStringValue("k", "v")), "error.runtime");
  EXPECT_EQ(IdOf(conn_.FindAllKeys("k*").err), "error.runtime");
  // A search that fails is reported, not taken for "nothing to delete".
  EXPECT_EQ(IdOf(conn_.DeleteAllKeys("k*")), "error.runtime");

  ASSERT_TRUE(server_->Start()) << server_->error();
  // The server came back empty (no persistence); the client reconnects.
  EXPECT_EQ(conn_.Ping(), nullptr);
  // The first write after the restart goes through on the existing Connection object.
  EXPECT_EQ(conn_.SetStringValue("k", "again"), nullptr);
  EXPECT_EQ(conn_.GetStringValue("k").value, "again");
}

TEST_F(ScalarTest, AnIdleConnectionToARestartedServerIsReplaced) {
  // Every idle connection is probed before use, however short its rest.
  idleProbeAfter_ = Duration(0);
  ASSERT_NO_FATAL_FAILURE(UseOwnServer());
  ASSERT_EQ(conn_.SetStringValue("k", "v"), nullptr);
  // Stopping and restarting at once leaves the connection opened for the write above pointing at a
  // server that has since restarted.
  server_->Stop();
  ASSERT_TRUE(server_->Start()) << server_->error();
  // The stale connection is dropped and the very first command goes
  // through a new one.
  EXPECT_EQ(conn_.SetStringValue("k", "again"), nullptr);
  EXPECT_EQ(conn_.GetStringValue("k").value, "again");
}

TEST(OpenTest, FailuresAndOptions) {
  tarn::testing::RedisServer::Options withPassword;
  withPassword.password = "s3cret";
  tarn::testing::RedisServer server(withPassword);
  ASSERT_TRUE(server.ok()) << server.error();

  Options o;
  o.Host = server.host();
  // Nothing listens on a freshly found free loopback port, so the dial fails and its error text
  // names the address. MaxRetries is limited to one.
  o.Port = tarn::testing::FreeLoopbackPort();
  o.MaxRetries = 1;
  auto refused = Open(o);
  ASSERT_NE(refused.err, nullptr);
  EXPECT_NE(refused.err->Text().find("dial tcp 127.0.0.1:"), std::string::npos) << refused.err->Text();

  o.Port = server.port();
  // The server wants a password, so a login without one gets NOAUTH.
  auto noAuth = Open(o);
  ASSERT_NE(noAuth.err, nullptr);
  EXPECT_NE(noAuth.err->Text().find("NOAUTH"), std::string::npos) << noAuth.err->Text();

  o.Password = "wrong";
  EXPECT_NE(Open(o).err, nullptr);

  o.Password = "s3cret";
  // DBID 3 selects logical database 3. The raw client sees the key only after SELECT 3, not in
  // database 0.
  o.DBID = 3;
  auto [conn, err] = Open(o);
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_EQ(conn.Password, "s3cret");
  EXPECT_EQ(conn.DBID, 3);
  ASSERT_EQ(conn.SetStringValue("in-three", "x"), nullptr);

  RawRedis raw(server.host(), server.port());
  raw.Run({"AUTH", "s3cret"});
  EXPECT_EQ(raw.Get("in-three"), "<nil>");
  raw.Run({"SELECT", "3"});
  EXPECT_EQ(raw.Get("in-three"), "\"x\"");

  // An ACL user logs in with its own password, not the default user's.
  raw.Run({"ACL", "SETUSER", "app", "on", ">app-pw", "~*", "+@all"});
  o.Username = "app";
  // The user app with the default user's password is refused; its own password then works.
  EXPECT_NE(Open(o).err, nullptr);
  o.Password = "app-pw";
  auto [asUser, uerr] = Open(o);
  ASSERT_EQ(uerr, nullptr) << uerr->Text();
  ASSERT_EQ(asUser.SetStringValue("by-app", "y"), nullptr);
  EXPECT_EQ(raw.Get("by-app"), "\"y\"");
  asUser.Close();
  conn.Close();
  // A closed connection refuses commands instead of crashing.
  EXPECT_NE(conn.Ping(), nullptr);
}

TEST(ContextTest, ConnectionTravelsInContexts) {
  Connection conn;
  conn.Host = "h";
  conn.Port = 1;
  // A bare background context carries no connection.
  EXPECT_EQ(Connection::FromContext(Context::Background()), nullptr);
  Context ctx = conn.ToContext(Context::Background());
  ASSERT_NE(Connection::FromContext(ctx), nullptr);
  EXPECT_EQ(Connection::FromContext(ctx)->String(), "redis://h:1");
  Connection sentinel = conn;
  sentinel.Sentinels = {"a:26379", "b:26379"};
  sentinel.MasterName = "m";
  EXPECT_EQ(sentinel.String(), "redis+sentinel://a:26379,b:26379/m");
  Connection cluster = conn;
  // Cluster holds a single element with both addresses already joined by a comma, and String shows
  // it as written.
  cluster.Cluster = {"a:7000,b:7000"};
  EXPECT_EQ(cluster.String(), "redis+cluster://a:7000,b:7000");

  // The handler wrapper: with and without a request context.
  class NullWriter : public http::ResponseWriter {
   public:
    void SetHeader(std::string_view, std::string_view) override {}
    void WriteHeader(int) override {}
    Err Write(std::string_view) override { return nullptr; }
  } w;
  std::vector<std::string> seen;
  http::Handler inner = [&](http::ResponseWriter&, const http::ServerRequest& r) {
    const Connection* c = Connection::FromContext(r.context());
    seen.push_back(c ? c->String() : "none");
    const std::string* v = r.context().ValueAs<std::string>(&seen);
    seen.push_back(v ? *v : "no parent value");
  };
  http::Handler wrapped = WithConnection(conn, inner);
  http::ServerRequest bare;
  // A bare request: the handler still sees the connection, and no parent value.
  wrapped(w, bare);
  http::ServerRequest withCtx;
  // The value keyed by &seen in the parent context survives the wrapper's layering.
  withCtx.ctx = Context::Background().WithValue(&seen, std::string("parent value"));
  wrapped(w, withCtx);
  EXPECT_EQ(seen, (std::vector<std::string>{"redis://h:1", "no parent value", "redis://h:1", "parent value"}));
}

}  // namespace
}  // namespace tarn::db::testing
