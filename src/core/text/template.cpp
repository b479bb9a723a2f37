// The template engine: a lexer that splits text from actions (applying the
// trim markers), a recursive parser that builds the node tree, and a tree
// walker that renders it.
#include "core/text/template.h"

#include <vector>

#include "core/text/format.h"

namespace tarn::text {

namespace {

// An expression inside an action.
struct Expr {
  enum class Kind { Dot, Field, String, Bool, Call };
  Kind kind = Kind::Dot;
  std::vector<std::string> path;  // Field: the names after the dots
  std::string text;               // String: the value; Call: the function
  bool boolean = false;
  std::vector<Expr> args;  // Call
};

}  // namespace

struct Template::Node {
  enum class Kind { Text, Output, If, With };
  Kind kind = Kind::Text;
  std::string text;  // Text: the text; otherwise the action's source
  int line = 1;
  Expr expr;
  std::vector<Node> body;
  std::vector<Node> elseBody;
};

namespace {

using Node = Template::Node;

// Nesting bound for actions and parentheses, so that rendering and parsing
// recurse a bounded number of times.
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

bool isFunction(std::string_view name) {
  return name == "and" || name == "or" || name == "not" || name == "eq" || name == "ne";
}

// One token of an action.
struct Token {
  enum class Kind { Field, Dot, Ident, String, LParen, RParen };
  Kind kind;
  std::string text;  // Ident name, String value, Field source (".a.b")
  std::vector<std::string> path;
};

// One piece of the template: a text or an action's tokens.
struct Item {
  bool action = false;
  std::string text;  // text, or the action's source
  int line = 1;
  std::vector<Token> tokens;
};

class ParseError {
 public:
  ParseError(int line, std::string message) : line(line), message(std::move(message)) {}
  int line;
  std::string message;
};

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Splits the template into texts and tokenised actions.
std::vector<Item> lex(std::string_view src) {
  std::vector<Item> items;
  int line = 1;
  size_t pos = 0;
  bool trimNext = false;
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    const int textLine = line;
    line += countLines(text);
    if (trimNext) {
      while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
      trimNext = false;
    }
    if (open == std::string_view::npos) {
      if (!text.empty()) items.push_back(Item{false, std::string(text), textLine, {}});
      break;
    }
    // "{{- " trims the white space before the action.
    size_t p = open + 2;
    if (p + 1 < src.size() && src[p] == '-' && isSpace(src[p + 1])) {
      while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      p += 2;
    }
    if (!text.empty()) items.push_back(Item{false, std::string(text), textLine, {}});
    const int actionLine = line;
    const size_t actionStart = p;
    while (p < src.size() && isSpace(src[p])) ++p;

    // A comment: "/*" right after the delimiter, "*/" right before the end.
    if (src.compare(p, 2, "/*") == 0) {
      const size_t close = src.find("*/", p + 2);
      if (close == std::string_view::npos) throw ParseError(actionLine, "unclosed comment");
      size_t q = close + 2;
      while (q < src.size() && isSpace(src[q])) ++q;
      if (q < src.size() && src[q] == '-' && q > close + 2 && src.compare(q, 3, "-}}") == 0) {
        trimNext = true;
        ++q;
      }
      if (src.compare(q, 2, "}}") != 0) throw ParseError(actionLine, "comment ends before closing delimiter");
      line += countLines(src.substr(open, q + 2 - open));
      pos = q + 2;
      continue;
    }

    Item item{true, {}, actionLine, {}};
    bool closed = false;
    while (p < src.size()) {
      const char c = src[p];
      if (isSpace(c)) {
        // " -}}" trims the white space after the action.
        size_t q = p;
        while (q < src.size() && isSpace(src[q])) ++q;
        if (src.compare(q, 3, "-}}") == 0) {
          item.text = std::string(src.substr(actionStart, p - actionStart));
          trimNext = true;
          p = q + 3;
          closed = true;
          break;
        }
        p = q;
        continue;
      }
      if (src.compare(p, 2, "}}") == 0) {
        item.text = std::string(src.substr(actionStart, p - actionStart));
        p += 2;
        closed = true;
        break;
      }
      if (c == '.') {
        Token t{Token::Kind::Dot, ".", {}};
        size_t q = p;
        while (q < src.size() && src[q] == '.' && q + 1 < src.size() && isIdentStart(src[q + 1])) {
          size_t e = q + 1;
          while (e < src.size() && isIdentChar(src[e])) ++e;
          t.path.emplace_back(src.substr(q + 1, e - q - 1));
          q = e;
        }
        if (t.path.empty()) {
          ++p;
        } else {
          t.kind = Token::Kind::Field;
          t.text = std::string(src.substr(p, q - p));
          p = q;
        }
        if (p < src.size() && !isSpace(src[p]) && src[p] != ')' && src.compare(p, 2, "}}") != 0) {
          throw ParseError(actionLine, Sprintf("unexpected %q in operand", std::string(1, src[p])));
        }
        item.tokens.push_back(std::move(t));
        continue;
      }
      if (isIdentStart(c)) {
        size_t e = p;
        while (e < src.size() && isIdentChar(src[e])) ++e;
        item.tokens.push_back(Token{Token::Kind::Ident, std::string(src.substr(p, e - p)), {}});
        p = e;
        continue;
      }
      if (c == '"') {
        std::string value;
        size_t q = p + 1;
        bool done = false;
        while (q < src.size() && src[q] != '\n') {
          if (src[q] == '"') {
            done = true;
            break;
          }
          if (src[q] == '\\' && q + 1 < src.size()) {
            switch (src[q + 1]) {
              case 'n':
                value += '\n';
                break;
              case 't':
                value += '\t';
                break;
              case 'r':
                value += '\r';
                break;
              case '\\':
                value += '\\';
                break;
              case '"':
                value += '"';
                break;
              case '\'':
                value += '\'';
                break;
              default:
                throw ParseError(actionLine, "invalid syntax in quoted string");
            }
            q += 2;
            continue;
          }
          value += src[q++];
        }
        if (!done) throw ParseError(actionLine, "unterminated quoted string");
        item.tokens.push_back(Token{Token::Kind::String, std::move(value), {}});
        p = q + 1;
        continue;
      }
      if (c == '`') {
        const size_t close = src.find('`', p + 1);
        if (close == std::string_view::npos) throw ParseError(actionLine, "unterminated raw quoted string");
        item.tokens.push_back(Token{Token::Kind::String, std::string(src.substr(p + 1, close - p - 1)), {}});
        p = close + 1;
        continue;
      }
      if (c == '(' || c == ')') {
        item.tokens.push_back(Token{c == '(' ? Token::Kind::LParen : Token::Kind::RParen, std::string(1, c), {}});
        ++p;
        continue;
      }
      throw ParseError(actionLine, Sprintf("unexpected %q in command", std::string(1, c)));
    }
    if (!closed) throw ParseError(actionLine, "unclosed action");
    line += countLines(src.substr(open, p - open));
    items.push_back(std::move(item));
    pos = p;
    if (pos == src.size()) break;
  }
  return items;
}

// Parses the expressions of one action.
class ExprParser {
 public:
  ExprParser(const std::vector<Token>& tokens, size_t start, int line) : tokens_(tokens), i_(start), line_(line) {}

  // A whole pipeline: the rest of the action.
  Expr Pipeline(std::string_view context) {
    if (i_ >= tokens_.size()) throw ParseError(line_, Sprintf("missing value for %s", context));
    Expr e = command();
    if (i_ < tokens_.size()) throw ParseError(line_, Sprintf("unexpected %s in %s", tokens_[i_].text, context));
    return e;
  }

 private:
  // A function with its arguments, or a single operand.
  Expr command() {
    const Token& t = tokens_[i_];
    if (t.kind == Token::Kind::Ident && isFunction(t.text)) {
      Expr call;
      call.kind = Expr::Kind::Call;
      call.text = t.text;
      ++i_;
      while (i_ < tokens_.size() && tokens_[i_].kind != Token::Kind::RParen) call.args.push_back(operand());
      return call;
    }
    Expr e = operand();
    if (i_ < tokens_.size() && tokens_[i_].kind != Token::Kind::RParen) {
      throw ParseError(line_, Sprintf("can't give argument to non-function %s", t.text));
    }
    return e;
  }

  Expr operand() {
    const Token& t = tokens_[i_++];
    Expr e;
    switch (t.kind) {
      case Token::Kind::Dot:
        e.kind = Expr::Kind::Dot;
        return e;
      case Token::Kind::Field:
        e.kind = Expr::Kind::Field;
        e.path = t.path;
        e.text = t.text;
        return e;
      case Token::Kind::String:
        e.kind = Expr::Kind::String;
        e.text = t.text;
        return e;
      case Token::Kind::LParen: {
        if (++depth_ > kMaxDepth) throw ParseError(line_, "expression nested too deeply");
        if (i_ >= tokens_.size() || tokens_[i_].kind == Token::Kind::RParen) {
          throw ParseError(line_, "missing value for parenthesized pipeline");
        }
        e = command();
        if (i_ >= tokens_.size() || tokens_[i_].kind != Token::Kind::RParen)
          throw ParseError(line_, "unclosed left paren");
        ++i_;
        --depth_;
        return e;
      }
      case Token::Kind::RParen:
        throw ParseError(line_, "unexpected right paren");
      case Token::Kind::Ident:
        if (t.text == "true" || t.text == "false") {
          e.kind = Expr::Kind::Bool;
          e.boolean = t.text == "true";
          return e;
        }
        if (isFunction(t.text)) {
          // A function as an argument needs parentheses.
          throw ParseError(line_, Sprintf("unexpected %s in operand; missing parentheses?", t.text));
        }
        if (t.text == "if" || t.text == "else" || t.text == "end" || t.text == "with") {
          throw ParseError(line_, Sprintf("unexpected <%s> in command", t.text));
        }
        throw ParseError(line_, Sprintf("function %q not defined", t.text));
    }
    return e;
  }

  const std::vector<Token>& tokens_;
  size_t i_;
  int line_;
  int depth_ = 0;
};

// Builds the node tree from the items.
class TreeParser {
 public:
  explicit TreeParser(std::vector<Item>& items) : items_(items) {}

  std::vector<Node> Root() {
    std::vector<Node> nodes;
    const Stop stop = list(nodes);
    if (stop != Stop::Eof) throw ParseError(items_[i_ - 1].line, Sprintf("unexpected {{%s}}", stopName(stop)));
    return nodes;
  }

 private:
  enum class Stop { Eof, End, Else, ElseIf };

  static const char* stopName(Stop s) { return s == Stop::End ? "end" : "else"; }

  // Parses nodes until {{end}}, {{else}} or the end of the template.
  Stop list(std::vector<Node>& out) {
    while (i_ < items_.size()) {
      Item& item = items_[i_++];
      if (!item.action) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = std::move(item.text);
        n.line = item.line;
        out.push_back(std::move(n));
        continue;
      }
      const auto& toks = item.tokens;
      if (toks.empty()) throw ParseError(item.line, "missing value for command");
      const Token& first = toks[0];
      if (first.kind == Token::Kind::Ident && first.text == "end") {
        if (toks.size() > 1) throw ParseError(item.line, Sprintf("unexpected %s in end", toks[1].text));
        return Stop::End;
      }
      if (first.kind == Token::Kind::Ident && first.text == "else") {
        if (toks.size() > 1 && toks[1].kind == Token::Kind::Ident && toks[1].text == "if") return Stop::ElseIf;
        if (toks.size() > 1) throw ParseError(item.line, Sprintf("unexpected %s in else", toks[1].text));
        return Stop::Else;
      }
      if (first.kind == Token::Kind::Ident && (first.text == "if" || first.text == "with")) {
        out.push_back(control(item, first.text == "if" ? Node::Kind::If : Node::Kind::With, 1));
        continue;
      }
      Node n;
      n.kind = Node::Kind::Output;
      n.text = item.text;
      n.line = item.line;
      n.expr = ExprParser(toks, 0, item.line).Pipeline("command");
      out.push_back(std::move(n));
    }
    return Stop::Eof;
  }

  // An if or with whose condition starts at token `start` of `item`.
  Node control(const Item& item, Node::Kind kind, size_t start) {
    if (++depth_ > kMaxDepth) throw ParseError(item.line, "actions nested too deeply");
    Node n;
    n.kind = kind;
    n.text = item.text;
    n.line = item.line;
    n.expr = ExprParser(item.tokens, start, item.line).Pipeline(kind == Node::Kind::If ? "if" : "with");
    const Stop stop = list(n.body);
    switch (stop) {
      case Stop::Eof:
        throw ParseError(item.line, "unexpected EOF");
      case Stop::End:
        break;
      case Stop::Else: {
        const Stop after = list(n.elseBody);
        if (after == Stop::Eof) throw ParseError(item.line, "unexpected EOF");
        if (after != Stop::End) throw ParseError(items_[i_ - 1].line, "expected end; found {{else}}");
        break;
      }
      case Stop::ElseIf: {
        // {{else if X}} is an if nested in the else branch sharing its {{end}}.
        const Item& elseItem = items_[i_ - 1];
        n.elseBody.push_back(control(elseItem, Node::Kind::If, 2));
        break;
      }
    }
    --depth_;
    return n;
  }

  std::vector<Item>& items_;
  size_t i_ = 0;
  int depth_ = 0;
};

// A value met while rendering.
struct Value {
  enum class Kind { Missing, Map, String, Bool };
  Kind kind = Kind::Missing;
  const TemplateData* map = nullptr;
  std::string text;
  bool boolean = false;

  bool Truth() const {
    switch (kind) {
      case Kind::Missing:
        return false;
      case Kind::Map:
        return map && !map->empty();
      case Kind::String:
        return !text.empty();
      case Kind::Bool:
        return boolean;
    }
    return false;
  }
  std::string TypeName() const {
    switch (kind) {
      case Kind::Missing:
        return "<nil>";
      case Kind::Map:
        return "map[string]string";
      case Kind::String:
        return "string";
      case Kind::Bool:
        return "bool";
    }
    return "?";
  }
};

class ExecError {
 public:
  explicit ExecError(std::string m) : message(std::move(m)) {}
  std::string message;
};

Value eval(const Expr& e, const Value& dot);

Value call(const Expr& e, const Value& dot) {
  const std::string& fn = e.text;
  if (fn == "not") {
    if (e.args.size() != 1) throw ExecError(Sprintf("wrong number of args for not: want 1 got %d", e.args.size()));
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = !eval(e.args[0], dot).Truth();
    return v;
  }
  if (fn == "and" || fn == "or") {
    if (e.args.empty()) throw ExecError(Sprintf("wrong number of args for %s: want at least 1 got 0", fn));
    // Both stop at the first argument that decides, as Go's do.
    Value v;
    for (const Expr& a : e.args) {
      v = eval(a, dot);
      if (v.Truth() == (fn == "or")) return v;
    }
    return v;
  }
  // eq and ne compare texts and booleans of the same kind.
  if (e.args.size() < 2 || (fn == "ne" && e.args.size() != 2)) {
    throw ExecError(Sprintf("wrong number of args for %s: want 2 got %d", fn, e.args.size()));
  }
  const Value a = eval(e.args[0], dot);
  bool equal = false;
  for (size_t i = 1; i < e.args.size() && !equal; ++i) {
    const Value b = eval(e.args[i], dot);
    if (a.kind != b.kind || a.kind == Value::Kind::Missing || a.kind == Value::Kind::Map) {
      throw ExecError(Sprintf("error calling %s: incompatible types for comparison", fn));
    }
    equal = a.kind == Value::Kind::String ? a.text == b.text : a.boolean == b.boolean;
  }
  Value v;
  v.kind = Value::Kind::Bool;
  v.boolean = fn == "eq" ? equal : !equal;
  return v;
}

Value eval(const Expr& e, const Value& dot) {
  switch (e.kind) {
    case Expr::Kind::Dot:
      return dot;
    case Expr::Kind::String: {
      Value v;
      v.kind = Value::Kind::String;
      v.text = e.text;
      return v;
    }
    case Expr::Kind::Bool: {
      Value v;
      v.kind = Value::Kind::Bool;
      v.boolean = e.boolean;
      return v;
    }
    case Expr::Kind::Field: {
      Value v = dot;
      for (const std::string& name : e.path) {
        if (v.kind == Value::Kind::Missing) throw ExecError(Sprintf("nil data; no entry for key %q", name));
        if (v.kind != Value::Kind::Map)
          throw ExecError(Sprintf("can't evaluate field %s in type %s", name, v.TypeName()));
        const auto it = v.map->find(name);
        Value next;
        if (it != v.map->end()) {
          next.kind = Value::Kind::String;
          next.text = it->second;
        }
        v = std::move(next);
      }
      return v;
    }
    case Expr::Kind::Call:
      return call(e, dot);
  }
  return {};
}

void print(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Missing:
      out += "<no value>";
      return;
    case Value::Kind::Map:
      out += Sprintf("%v", *v.map);
      return;
    case Value::Kind::String:
      out += v.text;
      return;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
  }
}

void render(std::string& out, const std::vector<Node>& nodes, const Value& dot, const std::string& name) {
  for (const Node& n : nodes) {
    try {
      switch (n.kind) {
        case Node::Kind::Text:
          out += n.text;
          break;
        case Node::Kind::Output:
          print(out, eval(n.expr, dot));
          break;
        case Node::Kind::If:
          render(out, eval(n.expr, dot).Truth() ? n.body : n.elseBody, dot, name);
          break;
        case Node::Kind::With: {
          const Value v = eval(n.expr, dot);
          if (v.Truth()) {
            render(out, n.body, v, name);
          } else {
            render(out, n.elseBody, dot, name);
          }
          break;
        }
      }
    } catch (const ExecError& e) {
      if (e.message.starts_with("template: ")) throw;
      throw ExecError(Sprintf("template: %s:%d: executing %q at <%s>: %s", name, n.line, name, n.text, e.message));
    }
  }
}

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  try {
    std::vector<Item> items = lex(text);
    auto root = std::make_shared<Node>();
    root->body = TreeParser(items).Root();
    Template t;
    t.name_ = std::move(name);
    t.root_ = std::move(root);
    return t;
  } catch (const ParseError& e) {
    return NewPlain(Sprintf("template: %s:%d: %s", name, e.line, e.message));
  }
}

Result<std::string> Template::Execute(const TemplateData& data) const {
  if (!root_) return NewPlain(Sprintf("template: %s: %q is an incomplete or empty template", name_, name_));
  std::string out;
  Value dot;
  dot.kind = Value::Kind::Map;
  dot.map = &data;
  try {
    render(out, root_->body, dot, name_);
  } catch (const ExecError& e) {
    return NewPlain(e.message);
  }
  return out;
}

}  // namespace tarn::text
