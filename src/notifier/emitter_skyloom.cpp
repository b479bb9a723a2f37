// Skyloom: a Markdown message rendered from a fixed template, plus a line of
// metadata.
#include "notifier/emitter_skyloom.h"

#include "core/text/template.h"
#include "db/connection.h"
#include "notifier/emitter_internal.h"
#include "notifier/persistence.h"

namespace tarn::notifier {

namespace detail {

// The message layout. Trim markers keep lines whose condition fails from
// leaving empty lines behind; the text ends without a line break.
const std::string_view skyloomLayout =
    "## {{.emoji}} {{.applicationName}} v{{.applicationVersion}} {{.message}}\n"
    "- **Component**: {{.componentName}} v{{.componentVersion}}\n"
    "{{- if .feature}}\n"
    "- **Feature**: {{.feature}}\n"
    "{{- end}}\n"
    "- **Severity**: {{.status}}\n"
    "{{- if .value}}{{if .max}}\n"
    "- **Value**: {{.value}}/{{.max}}\n"
    "{{- else}}\n"
    "- **Value**: {{.value}}\n"
    "{{- end}}{{end}}\n"
    "{{- if .tenant}}\n"
    "- **Tenant**: {{.tenant}}\n"
    "{{- end}}\n"
    "{{- if .error}}\n"
    "- **Error**: {{.error}}\n"
    "{{- end}}\n"
    "\n"
    "## Cloud\n"
    "- **Type**: {{.cloudType}}\n"
    "- **Account**: {{.cloudAccountId}}\n"
    "- **Region**: {{.cloudRegionId}}\n"
    "- **Cluster**: {{.cloudClusterId}}\n"
    "- **Namespace**: {{.cloudNamespace}}\n"
    "- **Pod**: {{.cloudPodId}}";

namespace {
// Parsed once by Init (or on first use) and only read afterwards.
const Result<text::Template>& skyloomTemplate() {
  // A function-local static is initialised once, even under concurrent first calls; a parse error
  // is kept and handed back on every later call.
  static const Result<text::Template> parsed = text::Template::Parse("skyloom", skyloomLayout);
  return parsed;
}
}  // namespace

// Calling this at start-up forces the parse early and reports a layout error before any message is
// sent.
[[nodiscard]] Err initSkyloomTemplate() {
  return skyloomTemplate().err;
}

// Returns the stored parse error if there is one; otherwise runs the template over the parameters.
Result<std::string> renderSkyloom(const Params& params) {
  const auto& [tmpl, err] = skyloomTemplate();
  if (err) return err;
  return tmpl.Execute(params);
}

// Gives "quillon <topic> <status> <componentName> <cloudClusterId>"; an empty topic or parameter
// leaves two spaces in a row.
std::string skyloomMetadata(std::string_view topic, std::string_view status, const Params& params) {
  return text::Sprintf("quillon %s %s %s %s", topic, status, Param(params, "componentName"),
                       Param(params, "cloudClusterId"));
}

}  // namespace detail

// Writes status, message and emoji into the parameters, renders the Markdown layout, wraps it with
// the metadata line in a {"message", "metadata"} object and posts it to URL.
Err Skyloom::EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* proxy,
                         const log::Logger& logger) {
  auto log = detail::DeliveryLogger(logger, "notifier.skyloom", ID, Topic);
  Params own;
  // When the caller passes params, the three keys below are written into the caller's own map and
  // stay there after the call.
  Params& p = params ? *params : own;
  // These overwrite any caller entries of the same name, and the layout reads them as .status,
  // .message and .emoji.
  p["status"] = status;
  p["message"] = message;
  p["emoji"] = detail::getEmoji(status);

  auto [rendered, err] = detail::renderSkyloom(p);
  // A render failure is returned as a Runtime error and nothing is posted.
  if (err) return errors::Runtime.Wrap(err);

  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("message");
  w.String(rendered);
  w.Key("metadata");
  // The metadata uses the destination's Topic, not a parameter.
  w.String(detail::skyloomMetadata(Topic, status, p));
  w.EndObject();
  return detail::PostWebhook(URL, proxy, std::move(body), "NORVANE Notiications client", "Skyloom", log);
}

Err Skyloom::Save(db::Connection* db, const std::vector<SaveOptions>& options) {
  return detail::SaveDestination(db, options, *this);
}

void Skyloom::WriteJSON(json::Writer& w) const {
  // The stored JSON form holds ID, Topic and URL, in that order.
  detail::WriteForm(w, *this, {detail::Member::ID, detail::Member::Topic, detail::Member::URL});
}

Err Skyloom::UnmarshalJSON(std::string_view payload) {
  return detail::ReadForm(payload, "Skyloom", *this);
}

}  // namespace tarn::notifier
