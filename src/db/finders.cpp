/*
 * Finds keys on the server by glob pattern, either with an incremental SCAN over matching keys or
 * with one EXISTS for an exact key. FindKey is the shared core: FindKeyAsIndex builds an index
 * pattern for it, and FindAllKeys falls back on it when a pattern has no unescaped star.
 * FindKeyByValue and FindAllKeysAndValues also read each scanned key's string value. The
 * file-local helpers detect, remove and add backslash escapes, so that literal text can be
 * embedded in a pattern.
 */
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"

namespace tarn::db {

// With a pattern, the first scanned key that contains the normalized key wins. With an empty
// pattern, the key must exist exactly. Both misses end in NotFound.
Result<std::string> Connection::FindKey(std::string_view pattern, std::string_view key) const {
  const std::string k = NormalizeKey(key);
  if (!pattern.empty()) {
    std::string found;
    bool hit = false;
    Err err = internal::Scan(*this, pattern, [&](std::string_view candidate) {
      // An empty key accepts the first candidate at all. Returning false stops the scan there, so
      // which key wins follows the server's SCAN order.
      if (k.empty() || candidate.find(k) != std::string_view::npos) {
        found.assign(candidate);
        hit = true;
        return false;
      }
      return true;
    });
    // The scan's error is checked before the hit, so a failing SCAN is reported even if a key was
    // already found.
    if (err) return errors::Runtime.Wrap(err);
    if (hit) return found;
  } else {
    auto [reply, err] = internal::Command(*this, {"EXISTS", k});
    // A failing EXISTS counts as an absent key.
    if (!err && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) return k;
  }
  // After a miss, the error names the key when one was given and the pattern otherwise.
  // FindKeyAsIndex always gets the pattern form, because it passes an empty key.
  if (!k.empty()) return errors::NotFound.With("key", k);
  return errors::NotFound.With("pattern", std::string(pattern));
}

Result<std::string> Connection::FindKeyAsIndex(std::string_view value) const {
  // For the value " Foo*Bar ", trimming gives "Foo*Bar" and escaping gives "Foo\*Bar". The pattern
  // becomes "index:*:Foo\*Bar:*", and lowercasing the whole of it gives "index:*:foo\*bar:*".
  std::string pattern = ascii::ToLower(text::Sprintf("index:*:%s:*", EscapePattern(ascii::TrimSpace(value))));
  return FindKey(pattern, "");
}

Result<std::string> Connection::FindKeyByValue(std::string_view pattern, std::string_view value,
                                               bool ignoreCase) const {
  std::string found;
  bool hit = false;
  Err failure;
  // Each key is read as a string and compared in full, exactly or case-insensitively.
  Err err = internal::Scan(*this, NormalizeKey(pattern), [&](std::string_view key) {
    auto [text, gerr] = GetStringValue(key);
    if (gerr) {
      // Hashes and other non-text keys match patterns too; they are not
      // candidates.
      if (gerr->Text().find("WRONGTYPE") != std::string::npos) return true;
      // Any other read failure is kept and stops the scan. It is returned as it is, after a SCAN
      // error.
      failure = gerr;
      return false;
    }
    if (ignoreCase ? ascii::EqualFold(text, value) : text == value) {
      found.assign(key);
      hit = true;
      return false;
    }
    return true;
  });
  if (err) return errors::Runtime.Wrap(err);
  if (failure) return failure;
  if (hit) return found;
  // The NotFound error labels the searched value under "key".
  return errors::NotFound.With("key", std::string(value));
}

namespace {

// Whether a pattern holds a "*" that is not escaped.
bool hasWildcard(std::string_view pattern) {
  // A backslash skips the character after it, so "a\*b" has no wildcard and "a*" has one. Only the
  // star counts; "?" and brackets do not.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*') {
      return true;
    }
  }
  return false;
}

// The key a pattern without wildcard names: its escapes removed.
std::string unescape(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Each backslash is dropped and the next character kept, so "a\*b" gives "a*b". A trailing
    // lone backslash is kept as it is.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

// Backslash-escapes glob metacharacters. "a*[b]" gives "a\*\[b\]", or "a*\[b\]" when keepStar is
// set.
std::string escapeGlob(std::string_view text, bool keepStar) {
  std::string out;
  for (char c : text) {
    if ((c == '*' && !keepStar) || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string EscapePattern(std::string_view text) {
  return escapeGlob(text, false);
}

std::string EscapePatternKeepingStar(std::string_view text) {
  return escapeGlob(text, true);
}

Result<std::vector<std::string>> Connection::FindAllKeys(std::string_view pattern) const {
  // Without a wildcard, the unescaped key is checked with EXISTS. The result is a one-key vector
  // or FindKey's NotFound error.
  if (!hasWildcard(pattern)) {
    auto [key, err] = FindKey("", unescape(pattern));
    if (err) return err;
    return std::vector<std::string>{std::move(key)};
  }
  std::vector<std::string> keys;
  Err err = internal::Scan(*this, NormalizeKey(pattern), [&](std::string_view key) {
    keys.emplace_back(key);
    return true;
  });
  if (err) return errors::Runtime.Wrap(err);
  return keys;
}

Result<std::map<std::string, std::string>> Connection::FindAllKeysAndValues(std::string_view pattern) const {
  std::map<std::string, std::string> values;
  // Unlike FindAllKeys, a pattern without a wildcard yields an empty map rather than an exact
  // lookup.
  if (!hasWildcard(pattern)) return values;
  std::vector<std::string> keys;
  // All keys are collected first, and their values are read only after the scan has ended.
  Err err = internal::Scan(*this, NormalizeKey(pattern), [&](std::string_view key) {
    keys.emplace_back(key);
    return true;
  });
  if (err) return errors::Runtime.Wrap(err);
  for (auto& key : keys) {
    auto [text, gerr] = GetStringValue(key);
    // Keys whose value cannot be read as a string, or is empty, are left out without an error.
    if (gerr || text.empty()) continue;
    values.emplace(std::move(key), std::move(text));
  }
  return values;
}

}  // namespace tarn::db
