/*
 * Tests Template, a small subset of Go's text/template. Parse takes a name and text and returns
 * either a Template or an error whose text names the template and the line; Execute then fills
 * {{.key}} from a string map. Only plain keys, if/else/end and the trim markers {{- and -}} are
 * understood. A missing key prints <no value>, while an empty value counts as false in an if.
 * render joins both steps into one string, so parse failures and output are compared the same way.
 */
#include <gtest/gtest.h>

#include "core/text/template.h"

namespace tarn::text {
namespace {

// On failure the result is "parse error: " plus the error text, so callers only ever compare
// strings.
std::string render(std::string_view tmpl, const TemplateData& data) {
  auto t = Template::Parse("t", tmpl);
  if (t.err) return "parse error: " + t.err->Text();
  return t.value.Execute(data);
}

// The layout of an alert message: conditional lines vanish without leaving
// empty lines, missing keys print "<no value>".
constexpr std::string_view kAlertLayout =
    "## {{.emoji}} {{.applicationName}} v{{.applicationVersion}} {{.message}}\n"
    "- **Component**: {{.componentName}} v{{.componentVersion}}\n"
    "{{- if .feature}}\n"
    "- **Feature**: {{.feature}}\n"
    "{{- end}}\n"
    "- **Severity**: {{.status}}\n"
    "{{- if .value}}\n"
    "- **Value**: {{.value}}{{if .max}}/{{.max}}{{end}}\n"
    "{{- end}}\n"
    "{{- if .tenant}}\n"
    "- **Tenant**: {{.tenant}}\n"
    "{{- end}}\n"
    "{{- if .error}}\n"
    "- **Error**: {{.error}}\n"
    "{{- end}}\n"
    "\n"
    "## Cloud\n"
    "- **Type**: {{.cloudType}}\n"
    "- **Pod**: {{.cloudPodId}}";

TEST(Template, AlertLayout) {
  // Only three keys are given: every other field prints <no value>, and each false if drops its
  // whole line, since {{- trims the newline before the if and the body carries the line's own
  // leading newline.
  EXPECT_EQ(render(kAlertLayout, {{"emoji", "X"}, {"status", "error"}, {"message", "m"}}),
            "## X <no value> v<no value> m\n"
            "- **Component**: <no value> v<no value>\n"
            "- **Severity**: error\n"
            "\n"
            "## Cloud\n"
            "- **Type**: <no value>\n"
            "- **Pod**: <no value>");
  EXPECT_EQ(render(kAlertLayout, {{"emoji", "X"},
                                  {"status", "warning"},
                                  {"message", "disk"},
                                  {"applicationName", "app"},
                                  {"applicationVersion", "1.2"},
                                  {"componentName", "c"},
                                  {"componentVersion", "3"},
                                  {"feature", "f"},
                                  {"value", "80"},
                                  {"max", "100"},
                                  {"tenant", "t1"},
                                  {"error", "boom"},
                                  {"cloudType", "k8s"},
                                  {"cloudPodId", "pod-1"}}),
            "## X app v1.2 disk\n"
            "- **Component**: c v3\n"
            "- **Feature**: f\n"
            "- **Severity**: warning\n"
            "- **Value**: 80/100\n"
            "- **Tenant**: t1\n"
            "- **Error**: boom\n"
            "\n"
            "## Cloud\n"
            "- **Type**: k8s\n"
            "- **Pod**: pod-1");
  // Present but empty counts as absent; value without max has no slash.
  const std::string partial = render(kAlertLayout, {{"value", "80"}, {"feature", ""}, {"max", ""}});
  EXPECT_NE(partial.find("\n- **Value**: 80\n"), std::string::npos) << partial;
  EXPECT_EQ(partial.find("Feature"), std::string::npos) << partial;
  // An empty value hides the whole line even when max is set.
  EXPECT_EQ(render(kAlertLayout, {{"value", ""}, {"max", "100"}}).find("Value"), std::string::npos);
}

TEST(Template, ActionsAndTrimMarkers) {
  // t holds template syntax as its value, to show that values are not expanded.
  const TemplateData data{{"a", "A"}, {"b", ""}, {"c", "C"}, {"t", "{{.a}}"}};
  struct {
    std::string_view tmpl, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"{{.a}}-{{.missing}}-{{.b}}", "A-<no value>-"},
      {"{{.t}}", "{{.a}}"},  // values are not templates
      {"{{if .a}}yes{{else}}no{{end}}|{{if .b}}yes{{else}}no{{end}}|{{if .zz}}yes{{end}}", "yes|no|"},
      // An if in each branch, as the value line of the alert layout has.
      {"{{if .a}}{{if .b}}1{{else}}2{{end}}{{else}}{{if .c}}3{{end}}{{end}}", "2"},
      {"{{if .b}}{{if .a}}1{{end}}{{else}}{{if .c}}3{{end}}{{end}}", "3"},
      {"a  {{- .a -}}  \n b", "aAb"},
      {"a \n{{- if .a -}}\n x \n{{- end -}}\n b", "axb"},
      {"a {{-.a}}", "parse error: "},  // "{{-" without a space is not a marker
      {"{{.a-}} b", "parse error: "},  // nor is "-}}" without one
      {"{{ .a }}\n{{ if .a }}\nline\n{{ end }}", "A\n\nline\n"},
      {"{{ .a\n}}", "A"},
  };
  // A trim marker removes all whitespace on its side, newlines included: "a  {{- .a -}}  \n b"
  // gives "aAb". Without markers the newlines around actions stay, so "{{ .a }}\n{{ if .a
  // }}\nline\n{{ end }}" gives "A\n\nline\n". With b empty and c set, the nested case runs the
  // else branch and prints 3.
  for (const auto& c : cases) {
    const std::string got = render(c.tmpl, data);
    // Parse-error cases check only the prefix; the messages themselves are checked in ParseErrors.
    if (c.want == "parse error: ") {
      EXPECT_TRUE(got.starts_with("parse error: ")) << c.tmpl << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.tmpl;
    }
  }
  // A default-constructed Template renders as empty text.
  EXPECT_EQ(Template().Execute(data), "");
}

TEST(Template, ParseErrors) {
  struct {
    std::string_view tmpl, want;
  } cases[] = {
      {"{{if .a}}x", "template: t:1: unexpected EOF"},
      {"x{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"line\n{{.a", "template: t:2: unclosed action"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{if .a .b}}{{end}}", "template: t:1: unexpected .b in if"},
      {"{{if a}}{{end}}", "template: t:1: unexpected \"a\" in if"},
      {"{{end .a}}", "template: t:1: unexpected .a in end"},
      {"{{foo}}", "template: t:1: unexpected \"foo\" in command"},
      {"{{.a .b}}", "template: t:1: unexpected .b in command"},
      {"a\n\n{{if .a}}{{else}}{{else}}{{end}}", "template: t:3: expected end; found {{else}}"},
      {"{{.a!}}", "template: t:1: unexpected \".a!\" in command"},
      // Only what the layouts use is understood.
      {"{{.a.b}}", "template: t:1: unexpected \".a.b\" in command"},
      {"{{.}}", "template: t:1: unexpected \".\" in command"},
      {"{{if .a}}{{else if .b}}{{end}}", "template: t:1: unexpected if in else"},
      {"{{with .a}}{{end}}", "template: t:1: unexpected \"with\" in command"},
      {"{{\"lit\"}}", "template: t:1: unexpected \"\\\"lit\\\"\" in command"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_TRUE(t.err) << c.tmpl;
    EXPECT_EQ(t.err->Text(), c.want) << c.tmpl;
  }
  // Deep nesting is refused rather than recursed into.
  std::string deep;
  // 1000 open ifs must hit the nesting limit rather than end in "unexpected EOF", so depth is
  // checked while parsing.
  for (int i = 0; i < 1000; ++i) deep += "{{if .a}}";
  auto t = Template::Parse("t", deep);
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err->Text(), "template: t:1: actions nested too deeply");
}

}  // namespace
}  // namespace tarn::text
