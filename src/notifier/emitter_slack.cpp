// Slack incoming webhooks: one message with a "Details" attachment and, when
// cloud parameters are given, a "Cloud" attachment.
#include "notifier/emitter_slack.h"

#include <vector>

#include "db/connection.h"
#include "notifier/emitter_internal.h"
#include "notifier/persistence.h"

namespace tarn::notifier {

namespace detail {
namespace {

// Short defaults to true, and no field built here sets it otherwise.
struct slackField {
  std::string Title;
  std::string Value;
  bool Short = true;
};

// %#v prints the fields as Go would print the webhook's field records.
void FormatValue(std::string& out, const text::Spec& spec, const slackField& f) {
  // With the # flag the field prints as a record with quoted strings, e.g.
  // notifier.slackField{Title:"Severity", Value:"error", Short:true}.
  if (spec.sharp) {
    out += "notifier.slackField{Title:";
    text::AppendQuoted(out, f.Title);
    out += ", Value:";
    text::AppendQuoted(out, f.Value);
    out += f.Short ? ", Short:true}" : ", Short:false}";
    return;
  }
  // The + flag adds member names, e.g. {Title:Severity Value:error Short:true}; plain %v gives
  // {Severity error true}.
  out += text::Sprintf(spec.plus ? "{Title:%s Value:%s Short:%t}" : "{%s %s %t}", f.Title, f.Value, f.Short);
}
[[maybe_unused]] std::string_view GoTypeName(const slackField*) {
  return "notifier.slackField";
}

void writeFields(json::Writer& w, const std::vector<slackField>& fields) {
  w.Key("fields");
  w.BeginArray();
  for (const auto& f : fields) {
    w.BeginObject();
    w.Key("title");
    w.String(f.Title);
    w.Key("value");
    w.String(f.Value);
    w.Key("short");
    w.Bool(f.Short);
    w.EndObject();
  }
  w.EndArray();
}

// Each attachment gets an empty fallback text and the given author, colour, title and fields.
void writeAttachment(json::Writer& w, std::string_view authorName, std::string_view authorIcon, std::string_view color,
                     std::string_view title, const std::vector<slackField>& fields) {
  w.BeginObject();
  w.Key("fallback");
  w.String("");
  w.Key("author_name");
  w.String(authorName);
  w.Key("author_icon");
  w.String(authorIcon);
  w.Key("color");
  w.String(color);
  w.Key("title");
  w.String(title);
  writeFields(w, fields);
  w.EndObject();
}

}  // namespace

// Builds the webhook body: a text line from the status, a "Details" attachment headed by the
// component, and a "Cloud" attachment only when cloud parameters are present; both share the
// status colour.
std::string slackBody(std::string_view channel, std::string_view status, std::string_view message, const Params& params,
                      const log::Logger& log) {
  const Emocost e = emocost(status);
  // The line reads "[<label>] <emoji> <message>", with label and emoji from emocost(status).
  const std::string text = text::Sprintf("[%s] %s %s", e.label, e.emoji, message);

  // Severity is always the first Details field; the others follow in the fixed key order below,
  // titled with the key itself.
  std::vector<slackField> fields{{"Severity", std::string(e.label)}};
  for (const char* key : {"id", "error", "feature", "value", "tenant"}) {
    // Only present keys become fields; a present but empty value still gives a field.
    if (!Present(params, key)) continue;
    std::string value = Param(params, key);
    // With value 80 and max 100 the field reads "80/100".
    if (std::string_view(key) == "value" && Present(params, "max")) {
      value = text::Sprintf("%s/%s", value, Param(params, "max"));
    }
    fields.push_back({key, value});
  }
  log.Debugf("Slack fields: %#v", fields);

  std::vector<slackField> cloud;
  // Maps parameter keys to field titles in display order; "hostname" is shown as Pod.
  static const std::pair<const char*, const char*> cloudKeys[] = {
      {"cloudType", "Type"},         {"cloudAccountId", "Account"},   {"cloudRegionId", "Region"},
      {"cloudClusterId", "Cluster"}, {"cloudNamespace", "Namespace"}, {"hostname", "Pod"},
  };
  for (const auto& [key, title] : cloudKeys) {
    if (!Present(params, key)) continue;
    // An empty namespace says nothing worth a field.
    if (std::string_view(key) == "cloudNamespace" && Param(params, key).empty()) continue;
    cloud.push_back({title, Param(params, key)});
  }
  log.Debugf("Cloud fields: %#v", cloud);

  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("channel");
  w.String(channel);
  w.Key("username");
  w.String(Param(params, "applicationName"));
  w.Key("icon_url");
  w.String(Param(params, "applicationIconUrl"));
  w.Key("text");
  w.String(text);
  w.Key("attachments");
  w.BeginArray();
  // The author line is "<componentName> v<componentVersion>".
  writeAttachment(w, text::Sprintf("%s v%s", Param(params, "componentName"), Param(params, "componentVersion")),
                  Param(params, "componentIconUrl"), e.color, "Details", fields);
  // With no cloud field at all the attachment is left out.
  if (!cloud.empty()) writeAttachment(w, "", "", e.color, "Cloud", cloud);
  w.EndArray();
  w.EndObject();
  return body;
}

}  // namespace detail

Err Slack::EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* proxy,
                       const log::Logger& logger) {
  auto log = detail::DeliveryLogger(logger, "notifier.slack", ID, Topic);
  const Params empty;
  const Params& p = params ? *params : empty;
  // A null params pointer becomes an empty set; Channel is written as given, even when empty.
  return detail::PostWebhook(URL, proxy, detail::slackBody(Channel, status, message, p, log),
                             "NORVANE SLACK Client 1.0.0", "Slack", log);
}

Err Slack::Save(db::Connection* db, const std::vector<SaveOptions>& options) {
  return detail::SaveDestination(db, options, *this);
}

void Slack::WriteJSON(json::Writer& w) const {
  // The stored JSON form holds URL, ID, Topic and Channel, in that order.
  detail::WriteForm(w, *this,
                    {detail::Member::URL, detail::Member::ID, detail::Member::Topic, detail::Member::Channel});
}

Err Slack::UnmarshalJSON(std::string_view payload) {
  return detail::ReadForm(payload, "Slack", *this);
}

}  // namespace tarn::notifier
