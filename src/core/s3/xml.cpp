/*
 * Reads one XML document into an Element tree of local names, text and children, enough for S3's
 * answers. Parser walks the string_view with one cursor, pos_. Document skips the prolog, reads
 * exactly one root through element, which recurses into children down to kMaxDepth, and then
 * allows only space, comments and processing instructions after it. Attributes and namespace
 * prefixes are dropped, references and CDATA become text, and DTD declarations are refused.
 * Element's lookup helpers then find children by local name, in document order.
 */
#include "core/s3/xml.h"

#include <cstdint>

#include "core/text/format.h"
#include "core/text/utf8.h"

namespace tarn::s3::xml {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
  // A name ends at any of these bytes, so in "<a:b x='1'>" the name is "a:b" and the attribute
  // loop starts at the space.
  return c != '>' && c != '/' && c != '=' && !isSpace(c) && c != '<' && c != '"' && c != '\'';
}

// Appends code point `cp` as UTF-8; false for a value that is no character.
bool appendUTF8(std::string& out, uint32_t cp) {
  // Rejects NUL, surrogate halves and values beyond U+10FFFF, so "&#xD800;" fails instead of
  // producing invalid UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  text::AppendUTF8(out, cp);
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  Result<Element> Document() {
    if (Err e = skipMisc()) return e;
    if (!at("<")) return fail("no root element");
    Element root;
    if (Err e = element(root, 1)) return e;
    if (Err e = skipMisc()) return e;
    if (pos_ != doc_.size()) return fail("content after the root element");
    return root;
  }

 private:
  Err fail(std::string_view why) const { return NewPlain(text::Sprintf("XML: %s at byte %d", why, pos_)); }

  bool at(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }

  void skipSpace() {
    while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
  }

  // Moves past the next `end`; false when there is none.
  bool skipPast(std::string_view end) {
    // On false, pos_ is left where it was.
    const auto at = doc_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Space, comments, processing instructions (the declaration) between
  // elements at the top level.
  Err skipMisc() {
    for (;;) {
      skipSpace();
      if (at("<?")) {
        if (!skipPast("?>")) return fail("unterminated processing instruction");
      } else if (at("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (at("<!")) {
        // Any other "<!" (a DOCTYPE) is refused, so no entity declarations are ever read.
        return fail("declarations are not read");
      } else {
        return nullptr;
      }
    }
  }

  // Decodes the reference at pos_ ("&amp;", "&#233;", "&#xE9;").
  Err reference(std::string& out) {
    const auto semi = doc_.find(';', pos_);
    // With the cap, a stray '&' far from any ';' fails instead of swallowing the text up to a
    // distant semicolon; "&#x10FFFF;" is 9 bytes from '&' to ';'.
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail("unterminated reference");
    // The name excludes the '&' and the ';'.
    const std::string_view name = doc_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      // Only a lowercase 'x' marks hex; "&#X41;" fails on the 'X'.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("empty character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          return fail("bad character reference");
        }
        cp = cp * (hex ? 16 : 10) + d;
        // Checking after each digit keeps cp from overflowing; "&#x110000;" fails at its last
        // digit.
        if (cp > 0x10FFFF) return fail("bad character reference");
      }
      if (!appendUTF8(out, cp)) return fail("bad character reference");
    } else {
      return fail("unknown entity");
    }
    return nullptr;
  }

  // Reads the element that starts at pos_ ("<") into `el`.
  Err element(Element& el, int depth) {
    // Depth is 1 at the root, so this bounds the recursion on hostile input.
    if (depth > kMaxDepth) return fail("elements nested too deep");
    ++pos_;
    const size_t start = pos_;
    while (pos_ < doc_.size() && isNameChar(doc_[pos_])) ++pos_;
    if (pos_ == start) return fail("element without a name");
    std::string_view name = doc_.substr(start, pos_ - start);
    // The prefix is dropped: "<s3:Key>" is stored as "Key", and lookups use local names.
    if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    el.name = std::string(name);
    // The end tag must repeat the name with its prefix.
    const std::string_view fullName = doc_.substr(start, pos_ - start);
    // Attributes are skipped, quotes respected.
    for (;;) {
      if (pos_ >= doc_.size()) return fail("unterminated start tag");
      const char c = doc_[pos_];
      // A quoted value is skipped whole, so a '>' or '/' inside it does not end the tag.
      if (c == '"' || c == '\'') {
        const auto close = doc_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return fail("unterminated attribute");
        pos_ = close + 1;
      } else if (c == '/') {
        // An unquoted '/' must close an empty element, which then has no text and no children.
        if (!at("/>")) return fail("bad start tag");
        pos_ += 2;
        return nullptr;
      } else if (c == '>') {
        ++pos_;
        break;
      } else if (c == '<') {
        return fail("bad start tag");
      } else {
        ++pos_;
      }
    }
    // Content: text, references, CDATA, comments and children.
    for (;;) {
      if (pos_ >= doc_.size()) return fail("unterminated element " + std::string(fullName));
      const char c = doc_[pos_];
      if (c == '&') {
        if (Err e = reference(el.text)) return e;
      } else if (c != '<') {
        // Text runs to the next '<' or '&' and is kept as written, so a parent's text includes the
        // indentation between its children.
        const auto next = doc_.find_first_of("<&", pos_);
        const size_t end = next == std::string_view::npos ? doc_.size() : next;
        el.text.append(doc_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (at("</")) {
        pos_ += 2;
        // Together with the '>' check below, only the exact name matches: "</Keys>" does not close
        // "<Key>".
        if (!doc_.substr(pos_).starts_with(fullName)) return fail("mismatched end tag");
        pos_ += fullName.size();
        skipSpace();
        if (!at(">")) return fail("bad end tag");
        ++pos_;
        return nullptr;
      } else if (at("<![CDATA[")) {
        // 9 is the length of "<![CDATA["; the content is copied raw, and references in it are not
        // decoded.
        pos_ += 9;
        const auto end = doc_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unterminated CDATA");
        el.text.append(doc_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (at("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (at("<?")) {
        if (!skipPast("?>")) return fail("unterminated processing instruction");
      } else if (at("<!")) {
        return fail("declarations are not read");
      } else {
        // The child is appended first so that it is parsed in place inside children.
        el.children.emplace_back();
        if (Err e = element(el.children.back(), depth + 1)) return e;
      }
    }
  }

  std::string_view doc_;
  size_t pos_ = 0;
};

}  // namespace

// Returns the first child with this local name; nullptr when there is none.
const Element* Element::Child(std::string_view childName) const {
  for (const Element& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

std::string Element::ChildText(std::string_view childName) const {
  const Element* c = Child(childName);
  // A missing child and an empty one both give "".
  return c ? c->text : std::string();
}

// The pointers point into children and stay valid only while this element is neither changed nor
// destroyed.
std::vector<const Element*> Element::Children(std::string_view childName) const {
  std::vector<const Element*> out;
  for (const Element& c : children) {
    if (c.name == childName) out.push_back(&c);
  }
  return out;
}

Result<Element> Parse(std::string_view document) {
  return Parser(document).Document();
}

}  // namespace tarn::s3::xml
