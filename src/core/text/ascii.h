// ASCII-only text helpers: letter case, comparison without regard to case,
// trimming and splitting. Protocol names (HTTP headers, Redis keys, option
// and level names, MIME extensions) are ASCII; bytes outside it are left as
// they are, whatever the process's locale says.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::ascii {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
char ToLower(char c);
std::string ToLower(std::string_view s);
// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
char ToUpper(char c);
std::string ToUpper(std::string_view s);

// Equal when only the case of ASCII letters differs.
bool EqualFold(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix`, ignoring the case of ASCII letters.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsSpace(char c);
// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);

// `s` in double quotes, as errors about parsed values show it: '"' and '\\'
// escaped with a backslash, bytes outside printable ASCII as \xHH.
std::string Quote(std::string_view s);

// The parts of `s` between the separators, empty parts included ("" gives
// one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace tarn::ascii
