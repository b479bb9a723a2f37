// A small text template for messages rendered from a fixed layout over a map
// of texts, in the syntax of Go's text/template as far as the layouts use it:
// text; fields "{{.name}}"; "{{if .name}}...{{else}}...{{end}}", nested as
// needed (a field holds when the data has it and it is not empty); and the
// trim markers "{{- " and " -}}", which remove the white space before or
// after the action. A key the data lacks prints as "<no value>".
//
//   auto t = Template::Parse("skyloom", "## {{.title}}{{if .tenant}} for {{.tenant}}{{end}}");
//   std::string text = t.value.Execute({{"title", "Disk full"}});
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
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Renders the template with `data`; a default-constructed Template renders
  // nothing.
  std::string Execute(const TemplateData& data) const;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace tarn::text
