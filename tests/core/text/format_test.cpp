/*
 * Tests Sprintf, which follows the verbs, flags and error forms of Go's fmt package: texts,
 * integers, floats, lists, maps, optionals and Durations print as Go prints the matching Go type,
 * and %T names that type. Mistakes in the format or the arguments are written into the result, as
 * %!verb(type=value), MISSING, EXTRA, NOVERB or BADWIDTH, instead of failing. CountPlaceholders
 * and EscapeControls are tested at the end. Each case pairs a produced text with the expected one,
 * and check compares every pair.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/text/format.h"
#include "core/types/duration.h"

namespace tarn::text {
namespace {

// One case: got is produced when the list is built, want is the text it must equal.
struct Case {
  std::string got, want;
};

// EXPECT_EQ is not fatal, so every pair is compared even after a mismatch.
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, TextsAndFlags) {
  check({
      {Sprintf("%s|%v", "hi", "hi"), "hi|hi"},
      {Sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Sprintf("%.2s|%6s|", "h\xC3\xA9llo", "\xC3\xA9"), "h\xC3\xA9|     \xC3\xA9|"},  // width counts characters
      {Sprintf("%q", "a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")"},
      {Sprintf("%q", "\xC3\xA9\xE2\x80\xA8"), "\"\xC3\xA9\\u2028\""},
      {Sprintf("%+q", "\xC3\xA9"), R"("\u00e9")"},
      {Sprintf("%#q|%#q", "ab", "a`b"), "`ab`|\"a`b\""},
      {Sprintf("%q", "\xff"), R"("\xff")"},
      {Sprintf("%#v", "x\"y"), R"("x\"y")"},
      {Sprintf("%x|% x|%#x|%X", "hi", "hi", "hi", "hi"), "6869|68 69|0x6869|6869"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%T %T %T", "s", 1, 2.5), "string int float64"},
  });
}

TEST(Format, Integers) {
  // %05d puts the sign before the zeros (-42 gives -0042); precision sets a least digit count (7
  // gives 007), and .0 prints nothing for 0. %#v prints unsigned values in hex (42u gives 0x2a)
  // but signed ones in decimal (12). The int64 minimum prints in full. %c and %U take a code
  // point, %q on a char single-quotes it, and * takes the width from the argument before the
  // value.
  check({
      {Sprintf("%d|%v|%+d|%+v", 42, -42, 5, 5), "42|-42|+5|5"},
      {Sprintf("%5d|%-5d|%05d|%+05d", 42, 42, -42, 42), "   42|42   |-0042|+0042"},
      {Sprintf("%.3d|%8.3d|%.0d|", 7, -7, 0), "007|    -007||"},
      {Sprintf("%x|%#x|%X|%#X|%o|%#o|%O|%b|%#b", 255, 255, 255, 255, 8, 8, 8, 5, 5),
       "ff|0xff|FF|0XFF|10|010|0o10|101|0b101"},
      {Sprintf("%d|%v|%#v", uint64_t{18446744073709551615u}, uint8_t{7}, 42u), "18446744073709551615|7|0x2a"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%c|%q|%U|%#v", 0x263A, 'x', 0x263A, 12), "\xE2\x98\xBA|'x'|U+263A|12"},
      {Sprintf("%*d|%-*d|", 5, 42, 4, 1), "   42|1   |"},
      {Sprintf("%t|%v|%5t", true, false, true), "true|false| true"},
  });
}

TEST(Format, FloatsAsGoPrintsThem) {
  // %v uses the shortest digits that read back and switches to exponent form from 1e6 up and below
  // 1e-4: 100000 stays plain, 1e6 becomes 1e+06, 0.00001 becomes 1e-05. 0.1f prints as 0.1, so a
  // float is shortened at its own precision, not as the widened double. -0 keeps its sign. %.40e
  // shows the exact digits of the double nearest 0.1, and %.1000f of 1.0 is 1002 characters ("1."
  // plus 1000 zeros), so precision has no cap. NaN and the infinities use Go's spellings and still
  // take a width.
  check({
      {Sprintf("%v %v %v %v", 1e6, 100000.0, 123456789.0, 1.5), "1e+06 100000 1.23456789e+08 1.5"},
      {Sprintf("%v %v %v %v", 0.0001, 0.00001, 0.1f, -0.0), "0.0001 1e-05 0.1 -0"},
      {Sprintf("%v %v", 1e21, 3.0), "1e+21 3"},
      {Sprintf("%f|%.2f|%8.3f|%08.3f|%+.1f", 1.0, 3.14159, -3.14159, -3.14159, 2.0),
       "1.000000|3.14|  -3.142|-003.142|+2.0"},
      {Sprintf("%e|%.2e|%E", 1234.5678, 1234.5678, 1e-7), "1.234568e+03|1.23e+03|1.000000E-07"},
      {Sprintf("%g|%.3g|%.3g|%g", 1e21, 1234.0, 0.5, 100000.0), "1e+21|1.23e+03|0.5|100000"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%.40e", 0.1), "1.0000000000000000555111512312578270211816e-01"},
      {Sprintf("%.3f|%v", 1e22, 1e22), "10000000000000000000000.000|1e+22"},
      {std::to_string(Sprintf("%.1000f", 1.0).size()), "1002"},
      {Sprintf("%v %v %v %5.1f", std::nan(""), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan("")),
       "NaN +Inf -Inf   NaN"},
  });
}

TEST(Format, MissingExtraAndWrongArguments) {
  // A verb with no argument left prints %!d(MISSING); leftover arguments follow the output as
  // EXTRA with their types; a verb that does not fit the value prints its type and value; a
  // trailing % prints %!(NOVERB). A non-number for * gives BADWIDTH, and the next argument, 5,
  // then feeds %d. An unknown verb that is a multibyte character is kept whole.
  check({
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("%d|%t|%s", "x", 1, true), "%!d(string=x)|%!t(int=1)|%!s(bool=true)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d", 2.5), "%!d(float64=2.5)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%v|%d", nullptr, nullptr), "<nil>|%!d(<nil>)"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%\xC3\xA9", 1), "%!\xC3\xA9(int=1)"},
  });
}

TEST(Format, ListsMapsAndOptionals) {
  const std::vector<std::string> list{"a", "b"};
  const std::vector<int> ints{1, 2};
  const std::vector<int> none;
  const std::map<std::string, int> ordered{{"b", 2}, {"a", 1}};
  const std::unordered_map<std::string, std::vector<std::string>> headers{{"Accept", {"*"}}, {"A", {"x", "y"}}};
  const std::optional<int> noInt;
  const std::optional<std::string> noText;
  const std::optional<int> five = 5;
  const std::vector<std::vector<std::string>> nested{{"a"}, {}};
  // Map entries print sorted by key, so the unordered_map gives "A" before "Accept" whatever its
  // hash order. An empty optional prints <nil>, and with %#v a nil pointer of the value type; a
  // present one prints its value. A verb applies to each element, so %d on strings yields one
  // error form per element. An Err prints its text, a null one <nil>, and its type name is error.
  check({
      {Sprintf("%v|%s|%q|%#v", list, list, list, list), R"([a b]|[a b]|["a" "b"]|[]string{"a", "b"})"},
      {Sprintf("%v|%d|%#v|%v|%#v", ints, ints, ints, none, none), "[1 2]|[1 2]|[]int{1, 2}|[]|[]int{}"},
      {Sprintf("%v|%#v", ordered, ordered), R"(map[a:1 b:2]|map[string]int{"a":1, "b":2})"},
      {Sprintf("%v", headers), "map[A:[x y] Accept:[*]]"},
      {Sprintf("%#v", headers), R"(map[string][]string{"A":[]string{"x", "y"}, "Accept":[]string{"*"}})"},
      {Sprintf("%v|%#v|%v|%#v", noInt, noText, five, five), "<nil>|(*string)(nil)|5|5"},
      {Sprintf("%v|%#v", nested, nested), R"([[a] []]|[][]string{[]string{"a"}, []string{}})"},
      {Sprintf("%d", list), "[%!d(string=a) %!d(string=b)]"},
      {Sprintf("%T|%T", headers, noText), "map[string][]string|*string"},
      {Sprintf("%v|%T", std::vector<Err>{NewPlain("a"), nullptr}, std::vector<Err>{}), "[a <nil>]|[]error"},
  });
}

TEST(Format, Durations) {
  // %d and %#v print a Duration as its nanosecond count and %T names it time.Duration; width
  // counts the text form, so 90 s is "1m30s", five characters, padded with three spaces to 8.
  check({
      {Sprintf("%v|%s|%d", 1500 * Microsecond, Duration(0), Second), "1.5ms|0s|1000000000"},
      {Sprintf("%v|%q|%#v|%T", Hour + 30 * Minute, -2 * Second, Second, Second),
       "1h30m0s|\"-2s\"|1000000000|time.Duration"},
      {Sprintf("%8v|", 90 * Second), "   1m30s|"},
      {Sprintf("%v", std::vector<Duration>{Second, Millisecond}), "[1s 1ms]"},
  });
}

TEST(Format, PlaceholderCount) {
  struct {
    std::string_view text;
    int want;
  } cases[] = {{"", 0},      {"a", 0},           {"%s", 1},   {"%%", 1},   {"%%%", 2},
               {"%s %v", 2}, {"100%% of %s", 2}, {"%%%%", 2}, {"%%%%%", 3}};
  // Each % opens a placeholder and %% counts as one: "%%%" is %% then a lone %, giving 2, and
  // "%%%%%" gives 3.
  for (const auto& c : cases) EXPECT_EQ(CountPlaceholders(c.text), c.want) << c.text;
}

// What steers a terminal is escaped; text of any script, quotes and
// backslashes stay as they are.
TEST(Format, EscapeControls) {
  struct {
    std::string in, want, kept;  // kept: with LineBreaks::Keep
  } cases[] = {
      {"plain \"quoted\" \\ text", "plain \"quoted\" \\ text", "plain \"quoted\" \\ text"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a", "\\x1b[2J\\x1b]0;title\\a"},
      {"a\r\nb\tc", "a\\r\\nb\\tc", "a\\r\nb\tc"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u009b31m", "csi\\u009b31m"},
      {"rtl\xE2\x80\xAEtxt", "rtl\\u202etxt", "rtl\\u202etxt"},
      {"bad\xFF\x9B", "bad\\xff\\x9b", "bad\\xff\\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
    EXPECT_EQ(EscapeControls(c.in, LineBreaks::Keep), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace tarn::text
