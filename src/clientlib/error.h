// APIError: the error body of the Quillon service, as it answers a failed
// call ({"http_status":404,"id":"...","error":"...",...}).
//
// It is an error value of its own (not an `Error`) and matches:
// - another APIError with the same Code, ID and Message;
// - with Code 401: "error.unauthorized" and "error.http.unauthorized";
// - with Code 404 or 405: "error.notfound" and "error.http.notfound";
// the shared errors being matched anywhere along the target's causes. An
// APIError with Code 0 matches no shared error.
//
// Thread-safety: immutable once made; shared freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace tarn::tarnclient {

class APIError final : public ErrorBase {
 public:
  int64_t Code = 0;                // "http_status": a number or a string of digits
  std::string ID;                  // "id"
  std::string Message;             // "error"
  std::string What;                // "what"
  std::string Value;               // "value"
  std::vector<std::string> Stack;  // "stack"
  std::string Cause;               // "cause"

  // Message, then " (code id)" with whichever of the two is set.
  std::string Text() const override;
  // s: the text; q: quoted; v: the text and the cause; +v: also the stack;
  // anything else writes nothing.
  void Format(std::string& out, const text::Spec& spec) const override;
  bool Is(const ErrorBase& target) const override;
  std::string_view KindName() const override { return "APIError"; }

  // Reads the service's error body. Fails on malformed JSON, on a value
  // that is not an object, on members of the wrong kind and on an
  // "http_status" that is not an integer.
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload);

  friend bool operator==(const APIError& a, const APIError& b) {
    return a.Code == b.Code && a.ID == b.ID && a.Message == b.Message && a.What == b.What && a.Value == b.Value &&
           a.Stack == b.Stack && a.Cause == b.Cause;
  }
};

}  // namespace tarn::tarnclient
