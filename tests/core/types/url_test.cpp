#include "core/types/url.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"

using tarn::Url;

namespace {

Url MustParse(std::string_view text) {
  auto [u, err] = Url::Parse(text);
  EXPECT_FALSE(err) << text << ": " << (err ? err->Text() : "");
  return u;
}

}  // namespace

TEST(Url, ParsesComponents) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* opaque;
    const char* user;  // null: no user information
    const char* host;
    const char* path;
    const char* rawPath;
    bool omitHost;
    bool forceQuery;
    const char* rawQuery;
    const char* fragment;
    const char* rawFragment;
    const char* text;  // String(), null: same as input
  } cases[] = {
      {"http://proxy.local:3128", "http", "", nullptr, "proxy.local:3128", "", "", false, false, "", "", "", nullptr},
      {"HTTPS://u:p%40ss@Example.com/a/b?x=1&y=%20#frag", "https", "", "u:p%40ss", "Example.com", "/a/b", "", false,
       false, "x=1&y=%20", "frag", "", "https://u:p%40ss@Example.com/a/b?x=1&y=%20#frag"},
      {"http://h/a%2Fb", "http", "", nullptr, "h", "/a/b", "/a%2Fb", false, false, "", "", "", nullptr},
      {"http://h/a%20b", "http", "", nullptr, "h", "/a b", "", false, false, "", "", "", nullptr},
      {"http://h/?", "http", "", nullptr, "h", "/", "", false, true, "", "", "", nullptr},
      {"mailto:john@example.com", "mailto", "john@example.com", nullptr, "", "", "", false, false, "", "", "", nullptr},
      {"http:/x/y", "http", "", nullptr, "", "/x/y", "", true, false, "", "", "", nullptr},
      {"file:///etc/hosts", "file", "", nullptr, "", "/etc/hosts", "", false, false, "", "", "", nullptr},
      {"http://[::1]:8080/", "http", "", nullptr, "[::1]:8080", "/", "", false, false, "", "", "", nullptr},
      {"http://[fe80::1%25en0]/", "http", "", nullptr, "[fe80::1%en0]", "/", "", false, false, "", "", "", nullptr},
      {"../a/b?q", "", "", nullptr, "", "../a/b", "", false, false, "q", "", "", nullptr},
      {"//cdn.example/x", "", "", nullptr, "cdn.example", "/x", "", false, false, "", "", "", nullptr},
      {"#a%2Fb", "", "", nullptr, "", "", "", false, false, "", "a/b", "a%2Fb", nullptr},
      {"", "", "", nullptr, "", "", "", false, false, "", "", "", nullptr},
      {"http://@h", "http", "", "", "h", "", "", false, false, "", "", "", nullptr},
      {"http://h#", "http", "", nullptr, "h", "", "", false, false, "", "", "", "http://h"},
  };
  for (const auto& c : cases) {
    Url u = MustParse(c.in);
    EXPECT_EQ(u.Scheme, c.scheme) << c.in;
    EXPECT_EQ(u.Opaque, c.opaque) << c.in;
    EXPECT_EQ(u.User.has_value(), c.user != nullptr) << c.in;
    if (c.user && u.User) {
      EXPECT_EQ(u.User->String(), c.user) << c.in;
    }
    EXPECT_EQ(u.Host, c.host) << c.in;
    EXPECT_EQ(u.Path, c.path) << c.in;
    EXPECT_EQ(u.RawPath, c.rawPath) << c.in;
    EXPECT_EQ(u.OmitHost, c.omitHost) << c.in;
    EXPECT_EQ(u.ForceQuery, c.forceQuery) << c.in;
    EXPECT_EQ(u.RawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.Fragment, c.fragment) << c.in;
    EXPECT_EQ(u.RawFragment, c.rawFragment) << c.in;
    EXPECT_EQ(u.String(), c.text ? c.text : c.in) << c.in;
  }
  Url u = MustParse("https://user:secret@h:8443/p?a=1&a=2&b=x+y");
  EXPECT_EQ(u.Hostname(), "h");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(MustParse("http://[::1]:80").Hostname(), "::1");
}

// A zone holding bytes outside ASCII is written escaped, and that text reads
// back to the same URL (found by fuzz_url).
TEST(Url, ZoneWithBytesOutsideASCIIReadsBack) {
  for (const char* in : {"http://[fe80::1%25\xc3\xa9]/", "http://[:\x99%25O\x89\x99%25]:0/"}) {
    Url u = MustParse(in);
    const std::string text = u.String();
    auto back = Url::Parse(text);
    ASSERT_FALSE(back.err) << text;
    EXPECT_EQ(back.value.Host, u.Host) << text;
    EXPECT_EQ(back.value.String(), text);
  }
}

// A path starting with "//" and no authority to write before it: its text
// must not read back with part of the path as a host (found by fuzz_url,
// where the raw path with a byte that is not UTF-8 was dropped and "%2F"
// became "/").
TEST(Url, PathStartingWithTwoSlashesStaysAPath) {
  Url plain;
  plain.Path = "//evil.example/x";
  Url omitted;
  omitted.Scheme = "http";
  omitted.OmitHost = true;
  omitted.Path = "//h/x";
  struct Case {
    Url in;
    const char* text;
  } cases[] = {
      {MustParse("/%2F\xdd|=%2F#,rag"), "/.//%DD%7C=/#,rag"},
      {plain, "/.//evil.example/x"},
      {omitted, "http:/.//h/x"},
      {MustParse("http:////h/x"), "http:////h/x"},
  };
  for (const auto& c : cases) {
    const std::string text = c.in.String();
    EXPECT_EQ(text, c.text);
    Url back = MustParse(text);
    EXPECT_EQ(back.Host, "") << text;
    EXPECT_EQ(back.String(), text);
  }
}

TEST(Url, RejectsMalformedReferencesWithoutShowingPasswords) {
  struct Case {
    const char* in;
    const char* fragment;
  } cases[] = {
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URL escape \"%4\""},
      {"http://[::1", "missing ']' in host"},
      {"http://h:port/", "invalid port \":port\" after host"},
      {":foo", "missing protocol scheme"},
      {"a:b/c:d", ""},  // a scheme "a" with opaque data: valid
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://h/\x7f", "invalid control character"},
      {"http://h\n/", "invalid control character"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://us er@h/", "invalid userinfo"},
      {"http://h/#%zz", "invalid URL escape"},
  };
  for (const auto& c : cases) {
    auto [u, err] = Url::Parse(c.in);
    if (std::string_view(c.fragment).empty()) {
      EXPECT_FALSE(err) << c.in;
      continue;
    }
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err->Text().find(c.fragment), std::string::npos) << c.in << " -> " << err->Text();
    EXPECT_EQ(err->Text().rfind("parse ", 0), 0u) << err->Text();
  }
  // The text in the error is masked as logs mask URLs: no user information,
  // no query, and nothing of the path past its plain words.
  auto err = Url::Parse("http://joe:hunter2@h:bad/").err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "parse \"http://h:bad/\": invalid port \":bad\" after host");
  err = Url::Parse("https://hooks.slack.example/services/T0/B0/tok3n%zz?sig=s3cret").err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().find("tok3n"), std::string::npos) << err->Text();
  EXPECT_EQ(err->Text().find("s3cret"), std::string::npos) << err->Text();
  EXPECT_EQ(err->Text().rfind("parse \"https://hooks.slack.example/services/[REDACTED]\": ", 0), 0u) << err->Text();
}

TEST(Url, ResolvesReferences) {
  // The normal and abnormal examples of RFC 3986 section 5.4.
  Url base = MustParse("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto [u, err] = base.ParseRef(c.ref);
    ASSERT_FALSE(err) << c.ref;
    EXPECT_EQ(u.String(), c.out) << c.ref;
  }
  // Credentials of the base travel with relative references.
  EXPECT_EQ(MustParse("https://u:p@h/api/v1/").ParseRef("login").value.String(), "https://u:p@h/api/v1/login");
}

TEST(Url, ComponentObjectNeverCarriesCredentials) {
  auto write = [](const Url& u) {
    std::string out;
    tarn::json::Writer w(out);
    u.WriteComponents(w);
    return out;
  };
  EXPECT_EQ(write(MustParse("http://proxy.local:3128")),
            R"({"Scheme":"http","Opaque":"","User":null,"Host":"proxy.local:3128","Path":"","RawPath":"",)"
            R"("OmitHost":false,"ForceQuery":false,"RawQuery":"","Fragment":"","RawFragment":""})");
  Url withUser = MustParse("http://joe:secret@proxy:8080/a%2Fb?x=<y>#f");
  std::string text = write(withUser);
  EXPECT_EQ(text.find("joe"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("User":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("RawQuery":"x=\u003cy\u003e")"), std::string::npos) << text;

  // Read back: an empty user, everything else as written.
  auto [v, err] = tarn::json::Parse(text);
  ASSERT_FALSE(err);
  Url back;
  ASSERT_FALSE(Url::ReadComponents(v, back));
  ASSERT_TRUE(back.User);
  EXPECT_EQ(back.User->username, "");
  EXPECT_FALSE(back.User->passwordSet);
  EXPECT_EQ(back.String(), "http://@proxy:8080/a%2Fb?x=<y>#f");
  EXPECT_EQ(write(back), text);

  // Member names match without case; wrong kinds fail and change nothing.
  auto [lower, err2] = tarn::json::Parse(R"({"scheme":"http","host":"h:1","user":null})");
  ASSERT_FALSE(err2);
  Url u;
  ASSERT_FALSE(Url::ReadComponents(lower, u));
  EXPECT_EQ(u.String(), "http://h:1");
  for (const char* bad : {R"("http://h")", R"({"User":"x"})", R"({"Host":1})", "[]"}) {
    Url keep = MustParse("http://keep");
    auto [bv, perr] = tarn::json::Parse(bad);
    ASSERT_FALSE(perr);
    EXPECT_TRUE(Url::ReadComponents(bv, keep, "Storage.proxy")) << bad;
    EXPECT_EQ(keep.String(), "http://keep") << bad;
  }
}

TEST(Url, FormattingHidesThePassword) {
  Url u = MustParse("http://joe:secret@h/");
  EXPECT_EQ(tarn::text::Sprintf("%v", u), "http://joe:xxxxx@h/");
  EXPECT_EQ(tarn::text::Sprintf("%s", u), "http://joe:xxxxx@h/");
  EXPECT_EQ(u.Redacted(), "http://joe:xxxxx@h/");
  EXPECT_EQ(MustParse("http://joe@h/").Redacted(), "http://joe@h/");
  EXPECT_EQ(tarn::text::Sprintf("%#v", u).find("secret"), std::string::npos);
}

TEST(Url, Escaping) {
  EXPECT_EQ(tarn::PathEscape("a b/c"), "a%20b%2Fc");
}

// Texts that may not parse are masked the same way as parsed URLs.
TEST(Url, MaskedURLKeepsTheHostAndPlainWordsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.slack.example/services/T0/B0/tok%zz", "https://hooks.slack.example/services/[REDACTED]"},
      {"https://u:pw@discord.example/api/webhooks/12/tok en", "https://discord.example/api/webhooks/[REDACTED]"},
      {"https://u@h/api?token=x#f", "https://h/api"},
      {"HTTPS://h:8443/api/v1/", "https://h:8443/api/v1/"},
      {"mailto:someone@example.org", "mailto:[REDACTED]"},
      {"hooks.example/services/tok", "/[REDACTED]"},
      {"//h/v2/x1", "//h/v2/[REDACTED]"},
      {":nothing", "/[REDACTED]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tarn::MaskedURL(in), want) << in;
}

// An identifier placed in a path stays one segment below its folder,
// whatever it holds, and reads back unchanged.
TEST(Url, SegmentEscapeKeepsAnIdentifierInItsSegment) {
  const Url base = MustParse("http://h:1/api/v1/");
  for (std::string id : {"../../auth/login?x=", "..", ".", "a/b", "a?b#c", "%2e%2e", "x;y,z", "caf\xC3\xA9", "a b",
                         "\x01\x1b[2J", "plain-id_1"}) {
    SCOPED_TRACE(id);
    auto [u, err] = base.ParseRef("tenants/" + tarn::SegmentEscape(id));
    ASSERT_FALSE(err) << err->Text();
    const std::string text = u.String();
    ASSERT_TRUE(text.starts_with("http://h:1/api/v1/tenants/")) << text;
    const std::string segment = text.substr(26);
    EXPECT_EQ(segment.find('/'), std::string::npos) << text;
    EXPECT_TRUE(u.RawQuery.empty() && !u.ForceQuery) << text;
    EXPECT_TRUE(u.Fragment.empty()) << text;
    // The decoded path ends in the identifier, unchanged.
    EXPECT_EQ(u.Path, "/api/v1/tenants/" + id);
  }
  EXPECT_EQ(tarn::SegmentEscape("../../auth/login?x="), "..%2F..%2Fauth%2Flogin%3Fx=");
}

TEST(Url, CheckHostTakesNamesAndAddressesOnly) {
  const char* const good[] = {"localhost",
                              "127.0.0.1",
                              "quillon.example.org",
                              "quillon.example.org.",
                              "my_service",
                              "a-b.c1",
                              "xn--bcher-kva.example",
                              "::1",
                              "[::1]",
                              "2001:db8::8:1",
                              "fe80::1%eth0",
                              "[fe80::1%25eth0]",
                              "255.255.255.255",
                              "h"};
  for (const char* h : good) EXPECT_FALSE(tarn::CheckHost(h)) << h << ": " << tarn::CheckHost(h)->Text();
  const std::string longLabel(64, 'a');
  std::string longName = std::string(60, 'a');
  for (int i = 0; i < 4; ++i) longName += "." + std::string(60, 'a');  // 304 characters
  const std::string bad[] = {"",
                             "a/b",
                             "h?x=",
                             "u@h",
                             "u:p@h",
                             "h:8080",
                             "h#f",
                             "a b",
                             "-a.b",
                             "a-.b",
                             "a..b",
                             ".a",
                             "1.2.3.999",
                             "10.1",
                             "123",
                             "0x7f.1",
                             "[::1",
                             "[h]",
                             "::g",
                             "[::1]:80",
                             "fe80::1%",
                             "fe80::1%e/x",
                             "caf\xC3\xA9.example",
                             "h\\x",
                             "h\n",
                             longLabel + ".example",
                             longName};
  for (const std::string& h : bad) EXPECT_TRUE(tarn::CheckHost(h)) << h;
  EXPECT_EQ(tarn::CheckHost("a/b")->Text(), "invalid character \"/\" in host name \"a/b\"");
}

TEST(Url, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(tarn::JoinHostPort("h.example", 80), "h.example:80");
  EXPECT_EQ(tarn::JoinHostPort("127.0.0.1", 8443), "127.0.0.1:8443");
  EXPECT_EQ(tarn::JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(tarn::JoinHostPort("[::1]", 443), "[::1]:443");
  EXPECT_EQ(tarn::JoinHostPort("fe80::1%eth0", 1), "[fe80::1%25eth0]:1");
  auto [u, err] = Url::Parse("http://" + tarn::JoinHostPort("fe80::1%eth0", 1) + "/");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Hostname(), "fe80::1%eth0");
}
