// The XML reader of S3 answers.
#include "core/s3/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::s3::xml {
namespace {

TEST(S3Xml, ReadsAListingWithEscapedKeys) {
  // The document mixes an XML declaration, a comment, a default namespace, the five predefined
  // entities, decimal and hex character references, a CDATA section and a prefixed element, so one
  // parse covers each construct the reader must accept.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- a listing -->\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;</Key><Size>3</Size></Contents>"
      "<Contents><Key>caf&#233; &#x1F600;</Key><Size>12</Size></Contents>"
      "<Contents><Key><![CDATA[x<y]]>z</Key><Size/></Contents>"
      "<s3:NextContinuationToken xmlns:s3=\"x\">tok/=+</s3:NextContinuationToken>"
      "</ListBucketResult>\n";
  auto [root, err] = Parse(doc);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(root.name, "ListBucketResult");
  EXPECT_EQ(root.ChildText("IsTruncated"), "true");
  // The element is written as s3:NextContinuationToken yet is found by its plain name, so lookups
  // match the local name and ignore the prefix.
  EXPECT_EQ(root.ChildText("NextContinuationToken"), "tok/=+");
  const auto contents = root.Children("Contents");
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0]->ChildText("Key"), "a & b <c> \"d\" 'e'");
  // &#233; must become the two UTF-8 bytes C3 A9 and &#x1F600; the four bytes F0 9F 98 80, so
  // references are expanded to UTF-8.
  EXPECT_EQ(contents[1]->ChildText("Key"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // CDATA text is taken raw, with its < kept, and joined to the plain text after it.
  EXPECT_EQ(contents[2]->ChildText("Key"), "x<yz");
  // A self-closing element reads as empty text.
  EXPECT_EQ(contents[2]->ChildText("Size"), "");
  EXPECT_EQ(root.Child("Missing"), nullptr);
}

TEST(S3Xml, RefusesWhatItDoesNotRead) {
  const std::string deep = [] {
    std::string d;
    // Builds kMaxDepth + 1 nested elements, one level past kMaxDepth, all closed properly so depth
    // is the only fault.
    for (int i = 0; i <= kMaxDepth; ++i) d += "<a>";
    for (int i = 0; i <= kMaxDepth; ++i) d += "</a>";
    return d;
  }();
  // Each case fails for one reason, but the loop only checks that some error comes back, not which
  // one.
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"empty", ""},
      {"text only", "hello"},
      {"doctype with an entity", "<!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>"},
      {"unknown entity", "<x>&nbsp;</x>"},
      {"bad character reference", "<x>&#xD800;</x>"},
      {"nul reference", "<x>&#0;</x>"},
      {"mismatched end tag", "<x><y></x></y>"},
      {"unterminated", "<x><y>text</y>"},
      {"two roots", "<x/><y/>"},
      {"unterminated attribute", "<x a=\"1></x>"},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    EXPECT_TRUE(r.err) << c.name;
  }
}

}  // namespace
}  // namespace tarn::s3::xml
