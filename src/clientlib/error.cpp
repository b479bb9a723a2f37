#include "clientlib/error.h"

#include <charconv>

#include "core/json/reader.h"
#include "core/text/format.h"

namespace tarn::tarnclient {

namespace {

// Whether `target` is, or wraps, a shared Error with one of the IDs.
bool wrapsErrorID(const ErrorBase& target, std::string_view a, std::string_view b) {
  const ErrorBase* t = &target;
  Err hold;
  for (size_t guard = 0; t && guard < 10'000; ++guard) {
    if (auto e = dynamic_cast<const Error*>(t)) {
      if (e->id == a || e->id == b) return true;
    }
    hold = t->Unwrap();
    t = hold.get();
  }
  return false;
}

// "http_status" as the service sends it: 404 or "404".
[[nodiscard]] Err readCode(const json::Value& v, int64_t& out) {
  if (v.IsAbsent() || v.IsNull()) return nullptr;
  if (!v.IsNumber() && !v.IsString()) return json::TypeError(v, "APIError.http_status", "int64");
  std::string digits;
  for (char c : v.Raw()) {
    if (c != '"') digits += c;
  }
  int64_t n = 0;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  if (!digits.empty() && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, n, 10);
  if (digits.empty() || ec != std::errc() || p != end) {
    return NewPlain(text::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", digits), "NumError");
  }
  out = n;
  return nullptr;
}

}  // namespace

// The service's texts are shown with their control characters escaped: an
// answer must not be able to steer the terminal or forge lines.
std::string APIError::Text() const {
  std::string out = text::EscapeControls(Message);
  if (!ID.empty() || Code > 0) {
    out += " (";
    if (Code > 0) out += std::to_string(Code);
    if (Code > 0 && !ID.empty()) out += ' ';
    out += text::EscapeControls(ID);
    out += ')';
  }
  return out;
}

void APIError::Format(std::string& out, const text::Spec& spec) const {
  switch (spec.verb) {
    case 's':
      out += Text();
      return;
    case 'q':
      text::AppendQuoted(out, Text());
      return;
    case 'v':
      out += Text();
      if (!Cause.empty()) {
        out += ", \nCause: ";
        out += text::EscapeControls(Cause);
      }
      if (spec.plus && !Stack.empty()) {
        out += ", \nStack: \n";
        for (const auto& line : Stack) {
          out += "  ";
          out += text::EscapeControls(line);
          out += '\n';
        }
      }
      return;
    default:
      return;
  }
}

bool APIError::Is(const ErrorBase& target) const {
  if (auto t = dynamic_cast<const APIError*>(&target)) {
    if (t->Code == Code && t->ID == ID && t->Message == Message) return true;
  }
  if (Code == 401 && wrapsErrorID(target, "error.unauthorized", "error.http.unauthorized")) return true;
  if ((Code == 404 || Code == 405) && wrapsErrorID(target, "error.notfound", "error.http.notfound")) return true;
  return false;
}

Err APIError::UnmarshalJSON(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return err;
  if (!root.IsObject()) return json::TypeError(root, "", "tarnclient.APIError");
  APIError e;
  json::Fields f(root, "APIError");
  f.Custom("http_status", [&](const json::Value& v) { return readCode(v, e.Code); });
  f.String("id", e.ID).String("error", e.Message).String("what", e.What).String("value", e.Value);
  f.StringList("stack", e.Stack).String("cause", e.Cause);
  if (f.err()) return f.err();
  *this = std::move(e);
  return nullptr;
}

}  // namespace tarn::tarnclient
