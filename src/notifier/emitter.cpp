// The destination registry, the polymorphic readers and the pieces shared by
// the four records (their JSON objects, status classes, settings, webhook
// calls and saving).
#include "notifier/emitter.h"
#include "core/text/ascii.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/http/request.h"
#include "core/json/reader.h"
#include "core/text/format.h"
#include "core/types/type_registry.h"
#include "core/types/uuid.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_internal.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"

namespace tarn::notifier {

namespace detail {
// Parses the Skyloom message template (emitter_skyloom.cpp).
[[nodiscard]] Err initSkyloomTemplate();
}  // namespace detail

namespace {

// The process-wide registry from type key to destination record. Filled once,
// in this order, on first use (Init calls it at start-up); read-only after.
const TypeRegistry<Emitter>& emitterRegistry() {
  // The lambda runs once, guarded by the language's thread-safe static initialisation. Add
  // registers the four record types under their type keys.
  static const TypeRegistry<Emitter> registry = [] {
    TypeRegistry<Emitter> r;
    r.Add<Discord, Skyloom, PagerDuty, Slack>();
    return r;
  }();
  return registry;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a prefix longer than s simply does not match.
  return s.substr(0, prefix.size()) == prefix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Whether `err` itself (not a cause) is the unmarshal error.
bool isUnmarshalError(const Err& err) {
  // Only the outermost error is checked. An error that is not an Error object counts as not being
  // the unmarshal error.
  auto e = std::dynamic_pointer_cast<const Error>(err);
  return e && e->id == errors::JSONUnmarshal.id;
}

}  // namespace

Result<std::string> Emitter::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  // On this path the writer's text is returned with no error.
  WriteJSON(w);
  return out;
}

[[nodiscard]] Err Init() {
  // The static keeps the first outcome, so later calls neither rebuild the registry nor re-parse
  // the template. A failed parse is returned again on every call.
  static Err outcome = [] {
    (void)emitterRegistry();
    return detail::initSkyloomTemplate();
  }();
  return outcome;
}

std::vector<std::string> RegisteredTypes() {
  return emitterRegistry().Keys();
}

Result<EmitterPtr> UnmarshalEmitter(std::string_view payload) {
  const auto& registry = emitterRegistry();
  auto [record, err] = registry.Decode(payload, {"type"});
  if (!err) return record;
  // The registry's own failures are plain messages; give them the shared
  // error kinds so callers can match them.
  std::string message = err->Text();
  // Registry failures are recognised by their message text; a message that matches neither prefix
  // goes out unchanged through the last return.
  if (startsWith(message, "Missing JSON Property")) {
    return errors::JSONUnmarshal.Wrap(errors::ArgumentMissing.With("type"));
  }
  constexpr std::string_view unsupported = "Unsupported Type \"";
  if (startsWith(message, unsupported)) {
    // For example, `Unsupported Type "teams"` leaves `teams`. Only a closing quote at the very end
    // is dropped.
    std::string type = message.substr(unsupported.size());
    if (!type.empty() && type.back() == '"') type.pop_back();
    return errors::JSONUnmarshal.Wrap(errors::InvalidType.With(type, join(registry.Keys(), ", ")));
  }
  return err;
}

Result<std::vector<EmitterPtr>> UnmarshalEmitters(std::string_view payload) {
  auto [root, err] = json::Parse(payload);
  if (err) return err;
  std::vector<EmitterPtr> list;
  // A JSON null gives an empty list rather than an error.
  if (root.IsNull()) return list;
  if (!root.IsArray()) return json::TypeError(root, {}, "[]json.RawMessage");
  Err failure;
  // Returning false stops the walk at the first failing element, and the partial list is dropped
  // below.
  root.ForEachElement([&](const json::Value& element) {
    auto [record, e] = UnmarshalEmitter(element.Raw());
    if (e) {
      failure = e;
      return false;
    }
    list.push_back(std::move(record));
    return true;
  });
  if (failure) return failure;
  return list;
}

void WriteEmitters(json::Writer& w, const std::vector<EmitterPtr>& list) {
  w.BeginArray();
  for (const auto& e : list) {
    // A null entry is written as JSON null, so the array keeps its length.
    if (e) {
      e->WriteJSON(w);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

namespace detail {

// ---- JSON ----

[[nodiscard]] Err ReadMembers(std::string_view payload, std::string_view key, std::string_view record, Has has,
                              Members& out) {
  // Errors already of the unmarshal kind pass through; any other parse or field error is wrapped
  // once, so callers see a single kind.
  auto wrap = [](Err e) { return isUnmarshalError(e) ? e : errors::JSONUnmarshal.Wrap(e); };
  auto [root, err] = json::Parse(payload);
  if (err) return wrap(err);
  Members m;
  json::Fields f(root, record);
  // These three members are always read; the optional ones are added only when the `has` flags ask
  // for them.
  f.String("type", m.type).String("id", m.id).String("topic", m.topic);
  if (has & Has::URL) {
    f.Custom("URL", [&](const json::Value& v) -> Err {
      // A null URL clears the optional. A non-string fails with a type error naming
      // `<record>.URL`.
      if (v.IsNull()) {
        m.url.reset();
        return nullptr;
      }
      if (!v.IsString()) return json::TypeError(v, text::Sprintf("%s.URL", record), "string");
      auto [url, urlErr] = Url::Parse(v.AsString());
      if (urlErr) return urlErr;
      m.url = std::move(url);
      return nullptr;
    });
  }
  if (has & Has::Channel) f.String("channel", m.channel);
  if (has & Has::RoutingKey) f.String("routingKey", m.routingKey);
  // Members not read above are kept raw in `extra`; ReadForm moves them into the record's Extra,
  // and WriteForm writes them back.
  f.Rest(m.extra);
  if (f.err()) return wrap(f.err());
  // Checked after all members are read, so a field error wins over a type mismatch. The comparison
  // is exact and case-sensitive.
  if (m.type != key) return errors::JSONUnmarshal.Wrap(errors::InvalidType.With(m.type, std::string(key)));
  if (m.topic.empty()) m.topic = kDefaultTopic;
  // `out` is assigned only on success, so a failed read leaves the caller's Members unchanged.
  out = std::move(m);
  return nullptr;
}

void WriteURL(json::Writer& w, const std::optional<Url>& url) {
  w.Key("URL");
  if (url) {
    w.String(url->String());
  } else {
    w.Null();
  }
}

// ---- status classes ----

StatusClass Classify(std::string_view status) {
  const std::string lower = ascii::ToLower(status);
  // This is a substring test, not equality. "ok", "true", "on", "1", "success", the empty status
  // and fragments such as "nok" or "es" all count as success.
  if (std::string_view("1onoktruesuccess").find(lower) != std::string_view::npos) return StatusClass::Success;
  if (lower == "warning") return StatusClass::Warning;
  return StatusClass::Error;
}

Emocost emocost(std::string_view status) {
  switch (Classify(status)) {
    case StatusClass::Success:
      return {":smiley_cat:", "good", "SUCCESS"};
    case StatusClass::Warning:
      return {":smirk_cat:", "warning", "WARNING"};
    case StatusClass::Error:
      break;
  }
  return {":scream_cat:", "danger", "ERROR"};
}

std::string_view getEmoji(std::string_view status) {
  switch (Classify(status)) {
    case StatusClass::Success:
      return "\u2705";
    case StatusClass::Warning:
      return "\u26a0\ufe0f";
    case StatusClass::Error:
      break;
  }
  return "\u274c";
}

std::string_view pagerDutySeverity(std::string_view status) {
  const std::string lower = ascii::ToLower(status);
  // Unlike Classify, this compares whole words, so "ok" and "" give "error" and only "success"
  // gives "info".
  if (lower == "fatal" || lower == "failure" || lower == "critical") return "critical";
  if (lower == "success") return "info";
  if (lower == "warning") return "warning";
  return "error";
}

// ---- settings ----

namespace {
std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return value && *value ? std::string(value) : std::string(fallback);
}
}  // namespace

std::string PagerDutyEventsURL() {
  return envOr("PAGERDUTY_EVENTS_URL", kDefaultPagerDutyEventsURL);
}
std::string OutboundProbeAddress() {
  return envOr("OUTBOUND_PROBE_ADDRESS", kDefaultOutboundProbeAddress);
}

// ---- delivery ----

log::Logger DeliveryLogger(const log::Logger& parent, std::string_view topic, const std::string& id,
                           const std::string& emitterTopic) {
  return parent.Child(topic, "emitmessage", {{"emitter", id}, {"emitter_topic", emitterTopic}});
}

[[nodiscard]] Err PostWebhook(const std::optional<Url>& url, const Url* proxy, std::string body,
                              std::string_view userAgent, std::string_view service, const log::Logger& log) {
  http::Request request;
  // An absent URL becomes an empty text.
  request.url = url ? url->String() : std::string();
  // The body is moved into a callback that returns a copy of it each time it is called.
  request.payload = [body = std::move(body)]() -> Result<std::string> { return body; };
  request.userAgent = userAgent;
  if (proxy) request.proxy = proxy->String();
  request.logger = log;
  auto [content, err] = http::Send(request);
  if (err) {
    // The failure is logged here and also returned to the caller.
    http::WithError(log, err).Errorf(text::Sprintf("Failed to send message to %s", service));
    return err;
  }
  log.Infof(text::Sprintf("Successfuly sent message to %s", service));
  return nullptr;
}

// ---- saving ----

void CompleteIdentity(std::string& id, std::string& topic, const std::vector<SaveOptions>& options) {
  // Every map is scanned, and each "id" key, in any letter case, overwrites `id`. So the last such
  // entry wins, even over an ID already set, and an empty value leaves the UUID fallback to fill
  // in.
  for (const auto& map : options) {
    for (const auto& [key, value] : map) {
      if (ascii::EqualFold(key, "id")) {
        id = value;
      }
    }
  }
  // A new UUID is made only when neither the record nor the options gave a non-empty ID.
  if (id.empty()) id = Uuid::New().String();
  if (topic.empty()) topic = kDefaultTopic;
}

}  // namespace detail

}  // namespace tarn::notifier
