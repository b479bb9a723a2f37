#include <gtest/gtest.h>

#include "core/text/template.h"

namespace tarn::text {
namespace {

std::string render(std::string_view tmpl, const TemplateData& data) {
  auto t = Template::Parse("t", tmpl);
  if (t.err) return "parse error: " + t.err->Text();
  auto r = t.value.Execute(data);
  if (r.err) return "exec error: " + r.err->Text();
  return r.value;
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
  EXPECT_EQ(render(kAlertLayout, {{"value", ""}, {"max", "100"}}).find("Value"), std::string::npos);
}

TEST(Template, ActionsAndTrimMarkers) {
  const TemplateData data{{"a", "A"}, {"b", ""}, {"c", "C"}};
  struct {
    std::string_view tmpl, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"{{.a}}-{{.missing}}", "A-<no value>"},
      {"{{if .a}}yes{{else}}no{{end}}|{{if .b}}yes{{else}}no{{end}}|{{if .zz}}yes{{end}}", "yes|no|"},
      {"{{if .b}}1{{else if .zz}}2{{else if .c}}3{{else}}4{{end}}", "3"},
      {"a  {{- .a -}}  \n b", "aAb"},
      {"a {{-.a}}", "exec error: "},  // "{{-" without a space is not a marker
      {"x {{/* a comment */}} y {{- /* trimmed */ -}} z", "x  yz"},
      {"{{with .c}}[{{.}}]{{else}}none{{end}}{{with .b}}[{{.}}]{{else}}none{{end}}", "[C]none"},
      {"{{if and .a .c}}both{{end}}{{if and .a .b}}no{{end}}{{if or .b .c}}either{{end}}", "botheither"},
      {"{{if not .b}}empty{{end}}{{if eq .a \"A\"}}eq{{end}}{{if ne .a .c}}ne{{end}}", "emptyeqne"},
      {"{{if and .a (not .b)}}ok{{end}}", "ok"},
      {"{{\"lit}}eral\"}} {{`raw`}} {{true}}", "lit}}eral raw true"},
      {"{{ .a }}\n{{ if .a }}\nline\n{{ end }}", "A\n\nline\n"},
  };
  for (const auto& c : cases) {
    const std::string got = render(c.tmpl, data);
    if (c.want == "exec error: ") {
      EXPECT_TRUE(got.starts_with("parse error: ")) << c.tmpl << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.tmpl;
    }
  }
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
      {"{{foo}}", "template: t:1: function \"foo\" not defined"},
      {"{{.a .b}}", "template: t:1: can't give argument to non-function .a"},
      {"{{\"open}}", "template: t:1: unterminated quoted string"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{if .a}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{.a!}}", "template: t:1: unexpected \"!\" in operand"},
      {"{{and .a (not .b}}", "template: t:1: unclosed left paren"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_TRUE(t.err) << c.tmpl;
    EXPECT_EQ(t.err->Text(), c.want);
  }
  // Deep nesting is refused rather than recursed into.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{{if .a}}";
  EXPECT_TRUE(Template::Parse("t", deep).err);
}

TEST(Template, ExecutionErrors) {
  auto t = Template::Parse("msg", "ok\n{{.a.b}}");
  ASSERT_FALSE(t.err);
  auto r = t.value.Execute({{"a", "x"}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "template: msg:2: executing \"msg\" at <.a.b>: can't evaluate field b in type string");
  EXPECT_TRUE(Template().Execute({}).err);
  auto cmp = Template::Parse("msg", "{{if eq .a .missing}}x{{end}}");
  EXPECT_TRUE(cmp.value.Execute({{"a", "x"}}).err);
}

}  // namespace
}  // namespace tarn::text
