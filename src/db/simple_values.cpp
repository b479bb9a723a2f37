/*
 * Stores and reads single typed values, one per key. Each setter turns its value into text and
 * passes it to SetStringValue, which writes it with SET wrapped in double quotes. Each getter
 * reads through GetStringValue, which strips those quotes, and then parses the text back into its
 * type. A failed command comes back wrapped as a runtime error, and a missing key comes back as
 * NotFound.
 */
#include <charconv>
#include <string>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"

namespace tarn::db {

using internal::Command;

// The value is stored in quotes: abc goes out as "abc", and GetStringValue trims the quotes again
// when reading.
Err Connection::SetStringValue(std::string_view key, std::string_view value) const {
  std::string k = NormalizeKey(key);
  std::string v;
  v.reserve(value.size() + 2);
  v += '"';
  v += value;
  v += '"';
  auto [reply, err] = Command(*this, {"SET", k, v});
  if (err) return errors::Runtime.Wrap(err);
  return nullptr;
}

// The integer travels as its decimal text, so 42 is stored as "42" and GetIntValue parses it back.
Err Connection::SetIntValue(std::string_view key, int64_t value) const {
  return errors::Runtime.Wrap(SetStringValue(key, std::to_string(value)));
}

Err Connection::SetTimeValue(std::string_view key, const Time& value) const {
  return errors::Runtime.Wrap(SetStringValue(key, value.RFC3339()));
}

Err Connection::SetDurationValue(std::string_view key, Duration value) const {
  return errors::Runtime.Wrap(SetStringValue(key, value.String()));
}

Err Connection::SetBoolValue(std::string_view key, bool value) const {
  return errors::Runtime.Wrap(SetStringValue(key, value ? "true" : "false"));
}

// A null URL writes nothing and reports no error, so the key keeps whatever it held.
Err Connection::SetURLValue(std::string_view key, const Url* value) const {
  if (!value) return nullptr;
  return errors::Runtime.Wrap(SetStringValue(key, value->String()));
}

Result<std::string> Connection::GetStringValue(std::string_view key) const {
  std::string k = NormalizeKey(key);
  auto [reply, err] = Command(*this, {"GET", k});
  if (err) return errors::Runtime.Wrap(err);
  // NotFound names the key as the caller gave it, not the normalized form that was sent.
  if (reply->type == REDIS_REPLY_NIL) return errors::NotFound.With("key", std::string(key));
  if (reply->type != REDIS_REPLY_STRING) return errors::Runtime.Wrap(RedisError("redis: unexpected answer to GET"));
  return std::string(internal::TrimQuotes(std::string_view(reply->str, reply->len)));
}

Result<int64_t> Connection::GetIntValue(std::string_view key) const {
  auto [text, err] = GetStringValue(key);
  if (err) return errors::Runtime.Wrap(err);
  int64_t v = 0;
  // Like Atoi, a leading plus sign is allowed.
  const char* first = text.data();
  // The plus is skipped only when something other than a minus follows. So "+42" reads as 42,
  // while "+" alone and "+-5" keep the plus, which from_chars refuses as invalid syntax.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return NewPlain(text::Sprintf("strconv.Atoi: parsing %q: value out of range", text), "NumError");
  }
  // Text with a trailing non-digit, such as "42x", leaves end short of the text's end and is
  // refused whole rather than read as 42.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return NewPlain(text::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text), "NumError");
  }
  return v;
}

Result<Time> Connection::GetTimeValue(std::string_view key) const {
  auto [text, err] = GetStringValue(key);
  if (err) return Result<Time>(Time::Now(), errors::Runtime.Wrap(err));
  auto [t, perr] = ParseRFC3339(text);
  if (perr) return Result<Time>(Time(), errors::ArgumentInvalid.With("time", text));
  return t;
}

Result<Duration> Connection::GetDurationValue(std::string_view key) const {
  auto [text, err] = GetStringValue(key);
  if (err) return errors::Runtime.Wrap(err);
  auto [d, perr] = ParseDuration(text);
  if (perr) return errors::ArgumentInvalid.WithCause("duration", text, perr);
  return d;
}

Result<bool> Connection::GetBoolValue(std::string_view key) const {
  auto [text, err] = GetStringValue(key);
  if (err) return errors::Runtime.Wrap(err);
  return std::string_view("1onoktrue").find(ascii::ToLower(text)) != std::string_view::npos;
}

Result<Url> Connection::GetURLValue(std::string_view key) const {
  auto [text, err] = GetStringValue(key);
  if (err) return errors::Runtime.Wrap(err);
  auto [u, perr] = Url::Parse(text);
  if (perr) return errors::ArgumentInvalid.WithCause("url", text, perr);
  return u;
}

}  // namespace tarn::db
