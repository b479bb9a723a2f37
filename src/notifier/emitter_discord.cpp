// Discord webhooks: one text message, line by line.
#include "notifier/emitter_discord.h"

#include "db/connection.h"
#include "notifier/emitter_internal.h"
#include "notifier/persistence.h"

namespace tarn::notifier {

namespace detail {

std::string discordText(std::string_view status, std::string_view message, const Params& params) {
  const Emocost e = emocost(status);
  // For example, status "ok" with message "up" gives the first line `[SUCCESS] :smiley_cat: up`.
  std::string text = text::Sprintf("[%s] %s %s\n", e.label, e.emoji, message);
  // This line is always written, even when both component params are missing; then it is three
  // spaces followed by `v`.
  text += text::Sprintf("  %s v%s\n", Param(params, "componentName"), Param(params, "componentVersion"));
  // Presence decides, not value: a key with an empty value still writes its line.
  if (Present(params, "id")) text += text::Sprintf("  id = %s\n", Param(params, "id"));
  if (Present(params, "error")) text += text::Sprintf("  error = **%s**\n", Param(params, "error"));
  if (Present(params, "feature")) text += text::Sprintf("  feature = %s\n", Param(params, "feature"));
  if (Present(params, "value")) {
    // max is shown only together with value; for example, value 7 and max 10 give `value = 7/10`.
    if (Present(params, "max")) {
      text += text::Sprintf("  value = %s/%s\n", Param(params, "value"), Param(params, "max"));
    } else {
      text += text::Sprintf("  value = %s\n", Param(params, "value"));
    }
  }
  // The cloud lines follow in this fixed order with these labels, each written only when its key
  // is present.
  static const std::pair<const char*, const char*> lines[] = {
      {"tenant", "Tenant"},
      {"cloudType", "Cloud Type"},
      {"cloudAccountId", "Cloud Account"},
      {"cloudRegionId", "Cloud Region"},
      {"cloudClusterId", "Cloud Cluster"},
      {"cloudNamespace", "Namespace"},
      {"hostname", "Pod"},
  };
  for (const auto& [key, label] : lines) {
    if (Present(params, key)) text += text::Sprintf("  %s = %s\n", label, Param(params, key));
  }
  return text;
}

std::string discordBody(std::string_view status, std::string_view message, const Params& params) {
  const std::string content = discordText(status, message, params);
  const std::string avatar = Param(params, "applicationIconUrl");
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  // username is written even when applicationName is missing; content and avatar_url are written
  // only when non-empty.
  w.Key("username");
  w.String(Param(params, "applicationName"));
  if (!content.empty()) {
    w.Key("content");
    w.String(content);
  }
  if (!avatar.empty()) {
    w.Key("avatar_url");
    w.String(avatar);
  }
  w.Key("embeds");
  // embeds is always sent as an explicit null.
  w.Null();
  w.EndObject();
  return body;
}

}  // namespace detail

Err Discord::EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* proxy,
                         const log::Logger& logger) {
  auto log = detail::DeliveryLogger(logger, "notifier.discord", ID, Topic);
  const Params empty;
  // A null params pointer reads as the empty map declared just above.
  return detail::PostWebhook(URL, proxy, detail::discordBody(status, message, params ? *params : empty),
                             "NORVANE DISCORD Client 1.0.0", "Discord", log);
}

Err Discord::Save(db::Connection* db, const std::vector<SaveOptions>& options) {
  return detail::SaveDestination(db, options, *this);
}

void Discord::WriteJSON(json::Writer& w) const {
  // Discord's JSON order is type, URL, id and topic, then the unknown members kept from reading.
  detail::WriteForm(w, *this, {detail::Member::URL, detail::Member::ID, detail::Member::Topic});
}

Err Discord::UnmarshalJSON(std::string_view payload) {
  return detail::ReadForm(payload, "Discord", *this);
}

}  // namespace tarn::notifier
