// A small text-template engine in the manner of Go's text/template, for
// messages rendered from a fixed layout over a map of texts.
//
// Supported: text; actions "{{.Name}}", "{{.}}" and "{{"literal"}}";
// "{{if X}}...{{else if Y}}...{{else}}...{{end}}" and "{{with X}}...{{end}}"
// (a value holds when it is present and not empty); the functions and, or,
// not, eq and ne with parenthesised sub-expressions; comments "{{/* */}}";
// and the trim markers "{{- " and " -}}", which remove the white space
// before or after the action. A key the data lacks prints as "<no value>".
//
//   auto t = Template::Parse("skyloom", "## {{.title}}{{if .tenant}} for {{.tenant}}{{end}}");
//   auto text = t.value.Execute({{"title", "Disk full"}});
//
// Thread-safety: a parsed Template is immutable; Execute may run on many
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::text {

// The data a template renders: names to texts.
using TemplateData = std::map<std::string, std::string>;

class Template {
 public:
  struct Node;

  Template() = default;

  // Parses `text`; errors read like Go's: "template: NAME:LINE: unexpected EOF".
  static Result<Template> Parse(std::string name, std::string_view text);

  // Renders the template with `data`. Fails (with nothing written) when an
  // action cannot be evaluated, such as a field of a text value.
  Result<std::string> Execute(const TemplateData& data) const;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace tarn::text
