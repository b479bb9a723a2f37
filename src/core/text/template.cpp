// The template engine: a lexer that splits text from actions (applying the
// trim markers), a recursive parser that builds the node tree, and a tree
// walker that renders it.
#include "core/text/template.h"

#include <algorithm>
#include <vector>

#include "core/text/format.h"

namespace tarn::text {

struct Template::Node {
  enum class Kind { Text, Field, If };
  Kind kind = Kind::Text;
  std::string text;            // Text: the text; Field and If: the key
  std::vector<Node> body;      // If: rendered when the key holds
  std::vector<Node> elseBody;  // If: rendered otherwise
};

namespace {

using Node = Template::Node;

// Nesting bound for if actions, so that parsing and rendering recurse a
// bounded number of times.
constexpr int kMaxDepth = 200;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

int countLines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// One piece of the template: a text, or the words of an action.
struct Item {
  bool action = false;
  std::string text;
  std::vector<std::string> words;
  int line = 1;
};

struct ParseError {
  int line;
  std::string message;
};

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    if (isSpace(s[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// Splits the template into texts and actions.
std::vector<Item> lex(std::string_view src) {
  std::vector<Item> items;
  int line = 1;
  size_t pos = 0;
  bool trimNext = false;
  for (;;) {
    const size_t open = src.find("{{", pos);
    std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    const int textLine = line;
    line += countLines(text);
    if (trimNext) {
      while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
      trimNext = false;
    }
    size_t p = open == std::string_view::npos ? open : open + 2;
    // "{{- " trims the white space before the action.
    if (p != std::string_view::npos && p + 1 < src.size() && src[p] == '-' && isSpace(src[p + 1])) {
      while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      p += 2;
    }
    if (!text.empty()) items.push_back(Item{false, std::string(text), {}, textLine});
    if (open == std::string_view::npos) break;

    const size_t close = src.find("}}", p);
    if (close == std::string_view::npos) throw ParseError{line, "unclosed action"};
    std::string_view inner = src.substr(p, close - p);
    // " -}}" trims the white space after the action.
    if (inner.size() >= 2 && inner.back() == '-' && isSpace(inner[inner.size() - 2])) {
      inner.remove_suffix(1);
      trimNext = true;
    }
    items.push_back(Item{true, {}, splitWords(inner), line});
    line += countLines(src.substr(open, close - open));
    pos = close + 2;
  }
  return items;
}

// Builds the node tree from the items.
class Parser {
 public:
  explicit Parser(std::vector<Item>& items) : items_(items) {}

  std::vector<Node> Root() {
    std::vector<Node> nodes;
    const Stop stop = list(nodes, 0);
    if (stop != Stop::Eof) {
      throw ParseError{items_[i_ - 1].line, Sprintf("unexpected {{%s}}", stop == Stop::End ? "end" : "else")};
    }
    return nodes;
  }

 private:
  enum class Stop { Eof, End, Else };

  // Parses nodes until {{end}}, {{else}} or the end of the template.
  Stop list(std::vector<Node>& out, int depth) {
    while (i_ < items_.size()) {
      Item& item = items_[i_++];
      if (!item.action) {
        out.push_back(Node{Node::Kind::Text, std::move(item.text), {}, {}});
        continue;
      }
      const auto& words = item.words;
      if (words.empty()) throw ParseError{item.line, "missing value for command"};
      if (words[0] == "end" || words[0] == "else") {
        if (words.size() > 1) throw ParseError{item.line, Sprintf("unexpected %s in %s", words[1], words[0])};
        return words[0] == "end" ? Stop::End : Stop::Else;
      }
      if (words[0] == "if") {
        out.push_back(ifNode(item, depth + 1));
        continue;
      }
      std::string field = key(item, words[0], "command");
      if (words.size() > 1) throw ParseError{item.line, Sprintf("unexpected %s in command", words[1])};
      out.push_back(Node{Node::Kind::Field, std::move(field), {}, {}});
    }
    return Stop::Eof;
  }

  Node ifNode(const Item& item, int depth) {
    if (depth > kMaxDepth) throw ParseError{item.line, "actions nested too deeply"};
    if (item.words.size() < 2) throw ParseError{item.line, "missing value for if"};
    if (item.words.size() > 2) throw ParseError{item.line, Sprintf("unexpected %s in if", item.words[2])};
    Node n{Node::Kind::If, key(item, item.words[1], "if"), {}, {}};
    Stop stop = list(n.body, depth);
    if (stop == Stop::Else) {
      stop = list(n.elseBody, depth);
      if (stop == Stop::Else) throw ParseError{items_[i_ - 1].line, "expected end; found {{else}}"};
    }
    if (stop == Stop::Eof) throw ParseError{item.line, "unexpected EOF"};
    return n;
  }

  // The key of a field operand ".name".
  static std::string key(const Item& item, const std::string& word, std::string_view context) {
    if (word.size() < 2 || word[0] != '.' || !isIdentStart(word[1]) ||
        !std::all_of(word.begin() + 2, word.end(), isIdentChar)) {
      throw ParseError{item.line, Sprintf("unexpected %q in %s", word, context)};
    }
    return word.substr(1);
  }

  std::vector<Item>& items_;
  size_t i_ = 0;
};

void render(std::string& out, const std::vector<Node>& nodes, const TemplateData& data) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Text) {
      out += n.text;
      continue;
    }
    const auto it = data.find(n.text);
    const bool present = it != data.end();
    if (n.kind == Node::Kind::Field) {
      out += present ? std::string_view(it->second) : std::string_view("<no value>");
    } else {
      render(out, present && !it->second.empty() ? n.body : n.elseBody, data);
    }
  }
}

}  // namespace

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  try {
    std::vector<Item> items = lex(text);
    auto root = std::make_shared<Node>();
    root->body = Parser(items).Root();
    Template t;
    t.root_ = std::move(root);
    return t;
  } catch (const ParseError& e) {
    return NewPlain(Sprintf("template: %s:%d: %s", name, e.line, e.message));
  }
}

std::string Template::Execute(const TemplateData& data) const {
  std::string out;
  if (root_) render(out, root_->body, data);
  return out;
}

}  // namespace tarn::text
