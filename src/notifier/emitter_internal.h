// Pieces shared by the four destination records: reading their JSON objects,
// the status classes of alerts, alert parameters, the settings that point
// outside and the webhook call. Internal to the notifier module (tests use
// it too).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/json/writer.h"
#include "core/log/logger.h"
#include "core/types/url.h"
#include "notifier/emitter.h"

namespace tarn::notifier::detail {

// ---- JSON ----

// The members a destination's JSON object may carry.
struct Members {
  std::string type;
  std::string id;
  std::string topic;
  std::optional<Url> url;
  std::string channel;
  std::string routingKey;
  json::RawMembers extra;
};

// Which optional members a record reads.
enum class Has : uint8_t { None = 0, URL = 1, Channel = 2, RoutingKey = 4 };
constexpr Has operator|(Has a, Has b) {
  return static_cast<Has>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool operator&(Has a, Has b) {
  return (static_cast<uint8_t>(a) & static_cast<uint8_t>(b)) != 0;
}

// Reads a destination object of type `key` into `out` with the record's
// rules: parse failures become "error.json.unmarshal" (unless they already
// are), a "type" other than `key` gives "error.json.unmarshal" caused by
// "error.type.invalid", an absent or empty topic reads as "default".
[[nodiscard]] Err ReadMembers(std::string_view payload, std::string_view key, std::string_view record, Has has,
                              Members& out);

// The "URL" member: the URL's text, or null.
void WriteURL(json::Writer& w, const std::optional<Url>& url);
// The topic as written and saved: "default" for an empty one.
inline std::string TopicOrDefault(const std::string& topic) {
  return topic.empty() ? std::string(kDefaultTopic) : topic;
}

// The members of a destination's JSON form after "type", in the order its
// kind writes them.
enum class Member : uint8_t { URL, ID, Topic, Channel, RoutingKey };

// Writes destination `d` as its JSON object: "type", the members in `order`,
// then the unknown members kept from the object it was read from.
template <typename D>
void WriteForm(json::Writer& w, const D& d, std::initializer_list<Member> order) {
  w.BeginObject();
  w.Key("type");
  w.String(D::kType);
  for (Member m : order) {
    switch (m) {
      case Member::URL:
        if constexpr (requires { d.URL; }) WriteURL(w, d.URL);
        break;
      case Member::ID:
        w.Key("id");
        w.String(d.ID);
        break;
      case Member::Topic:
        w.Key("topic");
        w.String(TopicOrDefault(d.Topic));
        break;
      case Member::Channel:
        if constexpr (requires { d.Channel; }) {
          w.Key("channel");
          w.String(d.Channel);
        }
        break;
      case Member::RoutingKey:
        if constexpr (requires { d.RoutingKey; }) {
          w.Key("routingKey");
          w.String(d.RoutingKey);
        }
        break;
    }
  }
  json::WriteRawMembers(w, d.Extra);
  w.EndObject();
}

// Reads destination `d` from its JSON object with ReadMembers; `record`
// names the kind in errors. The optional members read are those `D` has.
template <typename D>
[[nodiscard]] Err ReadForm(std::string_view payload, std::string_view record, D& d) {
  Has has = Has::None;
  if constexpr (requires { d.URL; }) has = has | Has::URL;
  if constexpr (requires { d.Channel; }) has = has | Has::Channel;
  if constexpr (requires { d.RoutingKey; }) has = has | Has::RoutingKey;
  Members m;
  if (Err err = ReadMembers(payload, D::kType, record, has, m)) return err;
  d.ID = std::move(m.id);
  d.Extra = std::move(m.extra);
  d.Topic = std::move(m.topic);
  if constexpr (requires { d.URL; }) d.URL = std::move(m.url);
  if constexpr (requires { d.Channel; }) d.Channel = std::move(m.channel);
  if constexpr (requires { d.RoutingKey; }) d.RoutingKey = std::move(m.routingKey);
  return nullptr;
}

// ---- alerts ----

// The status classes of Slack, Discord and Skyloom alerts.
enum class StatusClass : uint8_t { Success, Warning, Error };
// Success when the lower-cased status occurs inside "1onoktruesuccess"
// (the empty status included), warning when it is "warning", else error.
StatusClass Classify(std::string_view status);

// Emoji, Slack colour and label of a status (Slack and Discord).
struct Emocost {
  std::string_view emoji;
  std::string_view color;
  std::string_view label;
};
Emocost emocost(std::string_view status);
// The Unicode emoji of a status (Skyloom).
std::string_view getEmoji(std::string_view status);
// The PagerDuty severity: critical, info, warning or error.
std::string_view pagerDutySeverity(std::string_view status);

// Whether `key` is in the map (an empty value counts).
inline bool Present(const Params& params, const std::string& key) {
  return params.count(key) != 0;
}
// The value under `key`, or "" when the key is missing.
inline std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The bodies, exactly as sent.
std::string discordText(std::string_view status, std::string_view message, const Params& params);
std::string discordBody(std::string_view status, std::string_view message, const Params& params);
// Slack body; `log` receives the debug records of the detail and cloud
// fields.
std::string slackBody(std::string_view channel, std::string_view status, std::string_view message, const Params& params,
                      const log::Logger& log);
// The PagerDuty event; `withRoutingKey` false leaves the key out (for logs).
std::string pagerDutyEvent(std::string_view routingKey, std::string_view status, std::string_view message,
                           const Params& params, std::string_view source, std::string_view timestamp,
                           bool withRoutingKey);
std::string skyloomMetadata(std::string_view topic, std::string_view status, const Params& params);
// The fixed Skyloom layout and its rendering with the params as data.
extern const std::string_view skyloomLayout;
Result<std::string> renderSkyloom(const Params& params);

// ---- settings ----

// PAGERDUTY_EVENTS_URL, read at each use.
std::string PagerDutyEventsURL();
// OUTBOUND_PROBE_ADDRESS, read at each use.
std::string OutboundProbeAddress();
inline constexpr std::string_view kDefaultPagerDutyEventsURL = "https://events.pagerduty.com/v2/enqueue";
inline constexpr std::string_view kDefaultOutboundProbeAddress = "8.8.8.8";

// ---- delivery ----

// The child logger of a delivery: topic, scope "emitmessage", and the
// "emitter" and "emitter_topic" fields.
log::Logger DeliveryLogger(const log::Logger& parent, std::string_view topic, const std::string& id,
                           const std::string& emitterTopic);

// Posts a JSON body to a webhook through the request helper, and logs the
// outcome as "... to <service>".
[[nodiscard]] Err PostWebhook(const std::optional<Url>& url, const Url* proxy, std::string body,
                              std::string_view userAgent, std::string_view service, const log::Logger& log);

// ID from the options and a new UUID when still empty; "default" topic.
void CompleteIdentity(std::string& id, std::string& topic, const std::vector<SaveOptions>& options);

}  // namespace tarn::notifier::detail
