// Reading the elements of a long JSON list as its text arrives, so that a
// list answer of any size is handled with the memory of one element.
//
// The list is either the whole document ("[...]") or one or several
// members of the document's root object ({"data":[...], ...}), each found
// as Value::Find finds it: by name, exactly or without regard to case, the
// last matching member winning (`restart` is called when a later member
// replaces the elements given so far). A null document or member is an
// empty list; an absent member too.
//
// Each element is validated and given as a Value as soon as its last byte
// has arrived; the rest of the document is checked as it passes (the
// structure byte by byte, other members' values as whole values), so a text
// that is not JSON, or that stops early, still fails: at the latest from
// Finish, with a SyntaxError that names its offset in the whole text.
//
// Thread-safety: an ArrayStream belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/json/reader.h"

namespace tarn::json {

class ArrayStream {
 public:
  struct Handlers {
    // Each element in order, null elements included; a failure ends the
    // read and is what Feed or Finish returns.
    std::function<Err(const Value& element)> element;
    // The elements given so far no longer count (a later member replaced
    // the list); may be empty.
    std::function<void()> restart;
    // The failure for a list that is something else than a list or null:
    // `v` is the document (field "") or the member (field `member`).
    std::function<Err(const Value& v, std::string_view field)> wrongKind;
    // Each other member of the root object, with its (decoded) name, in
    // order, once its value has arrived; may be empty.
    std::function<Err(std::string_view name, const Value& v)> member;
    // Whether the elements of the list `Current` names are wanted; those
    // that are not are passed over, framed but neither collected nor
    // checked (for a text already checked once). Empty: all are.
    std::function<bool(size_t list)> wants;
  };

  // `member` empty: the document is the list.
  ArrayStream(std::string_view member, Handlers handlers);
  // Several lists, members of the root object (none empty, none equal to
  // another without regard to case); the handlers learn from Current which
  // one an element or a restart belongs to.
  ArrayStream(std::vector<std::string> members, Handlers handlers);

  // The next piece of the text.
  [[nodiscard]] Err Feed(std::string_view chunk);
  // The text has ended: fails when it is not complete.
  [[nodiscard]] Err Finish();
  // Forgets everything read, and calls `restart`: the text starts again.
  void Reset();

  // Bytes fed since the start or the last Reset.
  uint64_t Offset() const { return offset_; }
  // The list being read: its index among the members (0 for the one
  // member, or the document).
  size_t Current() const { return list_; }

 private:
  enum class State {
    RootStart,     // before the document's value
    KeyOrEnd,      // after the root object's "{"
    Key,           // after a "," between members
    Colon,         // after a member's name
    MemberValue,   // after a member's ":"
    MemberNext,    // after a member's value
    ElementOrEnd,  // after the list's "["
    Element,       // after a "," between elements
    ElementNext,   // after an element
    RootEnd,       // after the document's value
    Capture,       // inside a value being collected whole
  };
  // What a collected value is.
  enum class Purpose { Root, Key, Member, Element };

  [[nodiscard]] Err step(char c);
  // Starts collecting the value that begins with `c`; `then` is the state
  // once it is complete.
  [[nodiscard]] Err startCapture(char c, Purpose purpose, State then);
  // Adds `c` to the value being collected; `consumed` is false when `c`
  // ends a number or a literal without belonging to it.
  [[nodiscard]] Err capture(char c, bool& consumed);
  [[nodiscard]] Err captured();
  [[nodiscard]] Err unexpected(char c, std::string_view context) const;
  // A syntax error of a collected value, naming its offset in the text.
  [[nodiscard]] Err inWholeText(const Err& err) const;
  void enterList();

  // The lists' members; none: the document is the list.
  std::vector<std::string> members_;
  Handlers handlers_;
  State state_ = State::RootStart;
  uint64_t offset_ = 0;

  // The value being collected and how far it is.
  std::string value_;
  uint64_t valueStart_ = 0;  // its offset in the text
  Purpose purpose_ = Purpose::Root;
  State after_ = State::RootEnd;
  int depth_ = 0;  // open objects and lists inside the value
  bool inString_ = false;
  bool escaped_ = false;
  bool scalar_ = false;  // a number or a literal, ended by a delimiter
  bool skip_ = false;    // an element passed over: its bytes are not kept
  // The name of the member being read, whether it is a list's, and which.
  std::string key_;
  bool listMember_ = false;
  size_t list_ = 0;
  // Whether the list is the whole document, or a member of the root.
  bool inRootList_ = false;
};

}  // namespace tarn::json
