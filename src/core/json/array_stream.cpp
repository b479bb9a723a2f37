/*
 * Reads a JSON text chunk by chunk with a byte-level state machine that streams list elements and
 * keeps at most one collected value in memory. Feed copies long runs of a value straight into
 * value_ and hands every other byte to step. step walks the root, the root object's members and
 * the list, and calls startCapture where a value begins. capture follows strings, escapes and
 * bracket depth until that value ends. captured then checks the value with Parse and routes it to
 * the handler its Purpose names, with inWholeText moving error offsets from the value to the whole
 * text.
 */
#include "core/json/array_stream.h"

#include <algorithm>

#include "core/text/format.h"

namespace tarn::json {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How an unexpected byte is named in a syntax error.
std::string shown(char c) {
  // Control bytes and non-ASCII bytes are shown as hex: a newline byte gives '\x0a'.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return text::Sprintf("'\\x%02x'", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  return text::Sprintf("'%c'", c);
}

}  // namespace

ArrayStream::ArrayStream(std::string_view member, Handlers handlers)
    : ArrayStream(member.empty() ? std::vector<std::string>() : std::vector<std::string>{std::string(member)},
                  std::move(handlers)) {}

ArrayStream::ArrayStream(std::vector<std::string> members, Handlers handlers)
    : members_(std::move(members)), handlers_(std::move(handlers)) {}

void ArrayStream::Reset() {
  state_ = State::RootStart;
  offset_ = 0;
  value_.clear();
  depth_ = 0;
  inString_ = escaped_ = scalar_ = skip_ = listMember_ = inRootList_ = false;
  // Every list starts again.
  for (list_ = 0; list_ < std::max<size_t>(members_.size(), 1); ++list_) {
    if (handlers_.restart) handlers_.restart();
  }
  list_ = 0;
}

Err ArrayStream::Feed(std::string_view chunk) {
  size_t i = 0;
  while (i < chunk.size()) {
    // Numbers and literals go byte by byte, because any delimiter ends them. Only strings and
    // containers use the bulk copy.
    if (state_ == State::Capture && !scalar_ && !escaped_) {
      // The bulk of a value is copied in runs: inside a string up to a quote
      // or an escape, outside up to a quote or a bracket.
      size_t end = i;
      if (inString_) {
        while (end < chunk.size() && chunk[end] != '"' && chunk[end] != '\\') ++end;
      } else {
        // Outside strings, only quotes and brackets change inString_ or depth_, so commas, colons
        // and digits can be copied in bulk.
        while (end < chunk.size() && chunk[end] != '"' && chunk[end] != '{' && chunk[end] != '}' && chunk[end] != '[' &&
               chunk[end] != ']') {
          ++end;
        }
      }
      if (!skip_) value_.append(chunk.data() + i, end - i);
      offset_ += end - i;
      i = end;
      // The chunk ended inside the value; the capture carries on with the next Feed.
      if (i == chunk.size()) break;
    }
    if (Err e = step(chunk[i])) return e;
    ++offset_;
    ++i;
  }
  return nullptr;
}

Err ArrayStream::Finish() {
  // A number or a literal at the very end is complete only now.
  if (state_ == State::Capture && scalar_) {
    state_ = after_;
    if (Err e = captured()) return e;
  }
  if (state_ == State::RootEnd) return nullptr;
  return NewPlain("unexpected end of JSON input", "SyntaxError");
}

Err ArrayStream::unexpected(char c, std::string_view context) const {
  return SyntaxError(text::Sprintf("invalid character %s %s", shown(c), context), offset_);
}

void ArrayStream::enterList() {
  if (handlers_.restart) handlers_.restart();
  state_ = State::ElementOrEnd;
}

Err ArrayStream::step(char c) {
  switch (state_) {
    case State::Capture: {
      bool consumed = true;
      if (Err e = capture(c, consumed)) return e;
      if (consumed) return nullptr;
      // The delimiter that ended a number or a literal is read again in
      // the state after the value.
      return step(c);
    }
    case State::RootStart:
      if (isSpace(c)) return nullptr;
      // A root of another shape, such as "[...]" when members are set, is collected whole as Root.
      // captured accepts it only when it is null.
      if (members_.empty() && c == '[') {
        inRootList_ = true;
        enterList();
        return nullptr;
      }
      if (!members_.empty() && c == '{') {
        state_ = State::KeyOrEnd;
        return nullptr;
      }
      return startCapture(c, Purpose::Root, State::RootEnd);
    case State::KeyOrEnd:
    case State::Key:
      if (isSpace(c)) return nullptr;
      // A '}' is accepted only right after '{'; after a comma a key must follow, so a trailing
      // comma fails.
      if (c == '}' && state_ == State::KeyOrEnd) {
        state_ = State::RootEnd;
        return nullptr;
      }
      if (c != '"') return unexpected(c, "looking for beginning of object key string");
      return startCapture(c, Purpose::Key, State::Colon);
    case State::Colon:
      if (isSpace(c)) return nullptr;
      if (c != ':') return unexpected(c, "after object key");
      state_ = State::MemberValue;
      return nullptr;
    case State::MemberValue:
      if (isSpace(c)) return nullptr;
      // Only a list member's '[' is streamed. Any other value of that member is collected whole
      // and judged in captured.
      if (listMember_ && c == '[') {
        enterList();
        return nullptr;
      }
      return startCapture(c, Purpose::Member, State::MemberNext);
    case State::MemberNext:
      if (isSpace(c)) return nullptr;
      if (c == ',') {
        state_ = State::Key;
        return nullptr;
      }
      if (c == '}') {
        state_ = State::RootEnd;
        return nullptr;
      }
      return unexpected(c, "after object key:value pair");
    case State::ElementOrEnd:
    case State::Element:
      if (isSpace(c)) return nullptr;
      // A ']' right after a ',' reaches startCapture and fails as an invalid value start.
      if (c == ']' && state_ == State::ElementOrEnd) {
        state_ = inRootList_ ? State::RootEnd : State::MemberNext;
        return nullptr;
      }
      return startCapture(c, Purpose::Element, State::ElementNext);
    case State::ElementNext:
      if (isSpace(c)) return nullptr;
      if (c == ',') {
        state_ = State::Element;
        return nullptr;
      }
      if (c == ']') {
        state_ = inRootList_ ? State::RootEnd : State::MemberNext;
        return nullptr;
      }
      return unexpected(c, "after array element");
    case State::RootEnd:
      if (isSpace(c)) return nullptr;
      return unexpected(c, "after top-level value");
  }
  return nullptr;
}

Err ArrayStream::startCapture(char c, Purpose purpose, State then) {
  const bool opens = c == '{' || c == '[' || c == '"';
  // Only the first byte is checked here. A bad literal such as "tx" is collected and then rejected
  // by Parse.
  const bool scalar = c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  if (!opens && !scalar) return unexpected(c, "looking for beginning of value");
  value_.clear();
  value_.push_back(c);
  skip_ = purpose == Purpose::Element && handlers_.wants && !handlers_.wants(list_);
  valueStart_ = offset_;
  purpose_ = purpose;
  after_ = then;
  // A string starts at depth 0, so its closing quote ends it; a container starts at 1, and a
  // scalar is set back to 0 below.
  depth_ = c == '"' ? 0 : 1;
  inString_ = c == '"';
  escaped_ = false;
  scalar_ = scalar;
  state_ = State::Capture;
  if (scalar) depth_ = 0;
  return nullptr;
}

Err ArrayStream::capture(char c, bool& consumed) {
  if (scalar_) {
    // The delimiter is not part of the number, so it stays unconsumed for step to read again.
    if (isSpace(c) || c == ',' || c == ']' || c == '}') {
      consumed = false;
      state_ = after_;
      return captured();
    }
    if (!skip_) value_.push_back(c);
    return nullptr;
  }
  if (!skip_) value_.push_back(c);
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      // Only a string that is the whole value ends at its quote. A quote inside a container only
      // leaves the string.
      if (depth_ == 0) {
        state_ = after_;
        return captured();
      }
    }
    return nullptr;
  }
  if (c == '"') {
    inString_ = true;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    // Brackets are counted, not matched, so "{]" ends the value here; Parse then rejects it.
    if (--depth_ == 0) {
      state_ = after_;
      return captured();
    }
  }
  return nullptr;
}

// Rewrites the error's " (at offset N)" suffix relative to the text. Example: a value that starts
// at 1000 with a fault at 3 reports 1003. Other errors pass through unchanged.
Err ArrayStream::inWholeText(const Err& err) const {
  constexpr std::string_view kAt = " (at offset ";
  const std::string text = err->Text();
  const size_t at = text.rfind(kAt);
  if (err->KindName() != "SyntaxError" || at == std::string::npos || !text.ends_with(')')) return err;
  uint64_t offset = 0;
  for (size_t i = at + kAt.size(); i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return err;
    offset = offset * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return SyntaxError(std::string_view(text).substr(0, at), valueStart_ + offset);
}

Err ArrayStream::captured() {
  // Skipped elements are never parsed, so their content is not checked.
  if (skip_) {
    skip_ = false;
    return nullptr;
  }
  auto [v, err] = Parse(value_);
  if (err) return inWholeText(err);
  switch (purpose_) {
    case Purpose::Element:
      return handlers_.element ? handlers_.element(v) : nullptr;
    case Purpose::Key: {
      key_.clear();
      if (Err e = ReadString(v, key_, "")) return e;
      listMember_ = false;
      // With several names matching without regard to case, the first in members_ decides list_.
      for (size_t i = 0; i < members_.size() && !listMember_; ++i) {
        listMember_ = key_ == members_[i] || EqualFold(key_, members_[i]);
        if (listMember_) list_ = i;
      }
      return nullptr;
    }
    case Purpose::Member:
      // Members that are not lists go whole to the member handler, if one is set.
      if (!listMember_) return handlers_.member ? handlers_.member(key_, v) : nullptr;
      // A later null list empties the earlier one.
      if (v.IsNull()) {
        if (handlers_.restart) handlers_.restart();
        return nullptr;
      }
      return handlers_.wrongKind ? handlers_.wrongKind(v, members_[list_]) : TypeError(v, members_[list_], "[]");
    case Purpose::Root:
      // A null document counts as an empty list.
      if (v.IsNull()) return nullptr;
      return handlers_.wrongKind ? handlers_.wrongKind(v, "") : TypeError(v, "", "[]");
  }
  return nullptr;
}

}  // namespace tarn::json
