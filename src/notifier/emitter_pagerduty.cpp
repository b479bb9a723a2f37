// PagerDuty: one Events API v2 "trigger" event per alert.
#include "notifier/emitter_pagerduty.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http/request.h"
#include "core/json/reader.h"
#include "core/types/time.h"
#include "db/connection.h"
#include "notifier/emitter_internal.h"
#include "notifier/persistence.h"

namespace tarn::notifier {

namespace detail {

namespace {
// Emits one key/value pair into whatever object the writer currently has open; callers must have
// called BeginObject first.
void member(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}
// An empty value drops the member entirely rather than writing "", so absent or blank parameters
// leave no trace in the event.
void memberOmitEmpty(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) member(w, key, value);
}
}  // namespace

// Builds the Events API v2 trigger body as JSON text. The same function yields both the sent copy
// and, with withRoutingKey false, a logged copy without the credential. Severity comes from the
// status once and is reused in the summary, in the payload and in custom_details.
std::string pagerDutyEvent(std::string_view routingKey, std::string_view status, std::string_view message,
                           const Params& params, std::string_view source, std::string_view timestamp,
                           bool withRoutingKey) {
  const std::string_view severity = pagerDutySeverity(status);
  // The literal " v" keeps this text non-empty even when both parameters are empty, so both
  // component members below are always written.
  const std::string component =
      text::Sprintf("%s v%s", Param(params, "componentName"), Param(params, "componentVersion"));
  std::string value;
  // A present "value" with a present "max" gives "80/100" for value 80 and max 100; without "max"
  // it is just "80"; with no "value" it stays empty and custom_details omits it.
  if (Present(params, "value")) {
    value = Present(params, "max") ? text::Sprintf("%s/%s", Param(params, "value"), Param(params, "max"))
                                   : Param(params, "value");
  }

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Only the sent event carries the routing key; the debug copy is built with this member left
  // out.
  if (withRoutingKey) member(w, "routing_key", routingKey);
  member(w, "event_action", "trigger");
  w.Key("payload");
  w.BeginObject();
  // For a severity of error and a message of "disk full" the summary reads "[error] disk full".
  member(w, "summary", text::Sprintf("[%s] %s", severity, message));
  member(w, "source", source);
  member(w, "severity", severity);
  // An empty timestamp leaves the member out.
  memberOmitEmpty(w, "timestamp", timestamp);
  memberOmitEmpty(w, "component", component);
  memberOmitEmpty(w, "group", Param(params, "applicationName"));
  // custom_details repeats severity, component and application so they show with the incident; the
  // "hostname" parameter is reported here as cloudPodId.
  w.Key("custom_details");
  w.BeginObject();
  memberOmitEmpty(w, "productName", Param(params, "productName"));
  memberOmitEmpty(w, "id", Param(params, "id"));
  member(w, "severity", severity);
  memberOmitEmpty(w, "component", component);
  memberOmitEmpty(w, "application", Param(params, "applicationName"));
  memberOmitEmpty(w, "feature", Param(params, "feature"));
  memberOmitEmpty(w, "value", value);
  memberOmitEmpty(w, "additionalInfo", Param(params, "error"));
  memberOmitEmpty(w, "tenant", Param(params, "tenant"));
  memberOmitEmpty(w, "cloudType", Param(params, "cloudType"));
  memberOmitEmpty(w, "cloudAccountId", Param(params, "cloudAccountId"));
  memberOmitEmpty(w, "cloudRegionId", Param(params, "cloudRegionId"));
  memberOmitEmpty(w, "cloudClusterId", Param(params, "cloudClusterId"));
  memberOmitEmpty(w, "cloudNamespace", Param(params, "cloudNamespace"));
  memberOmitEmpty(w, "cloudPodId", Param(params, "hostname"));
  // Closes custom_details, then payload, then the root object, in the reverse of the order they
  // were opened.
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace detail

namespace {

// PagerDuty's answer to an accepted event.
struct EventResponse {
  std::string status;
  std::string message;
  // Read from the response's "dedup_key" member.
  std::string dedupKey;

  // Writes the response back out with the API's member names, for the success debug log.
  std::string JSON() const {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String(status);
    w.Key("message");
    w.String(message);
    w.Key("dedup_key");
    w.String(dedupKey);
    w.EndObject();
    return out;
  }
};

// Parses the accepted-event body; a parse failure, or any of the three members missing or not a
// string, comes back as a JSONUnmarshal error.
[[nodiscard]] Err readResponse(std::string_view body, EventResponse& out) {
  auto [root, err] = json::Parse(body);
  if (err) return errors::JSONUnmarshal.Wrap(err);
  json::Fields f(root, "V2EventResponse");
  // Fields keeps the first failure across the chained reads, so one check afterwards covers all
  // three.
  f.String("status", out.status).String("message", out.message).String("dedup_key", out.dedupKey);
  if (f.err()) return errors::JSONUnmarshal.Wrap(f.err());
  return nullptr;
}

// The enqueue call is not retried and has no deadline of its own beyond this
// bound, which only keeps a silent endpoint from holding the caller forever.
constexpr Duration kEnqueueTimeout = Duration(30'000'000'000);

}  // namespace

// Resolves the probe address numerically, connects a UDP socket to it and reads back the local
// address the kernel picked for that route. Any failed step leaves the result at "unknown source".
std::string PagerDuty::GetOutboundIP() {
  constexpr std::string_view unknown = "unknown source";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only: looking a name up would itself send traffic.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string probe = detail::OutboundProbeAddress();
  // When resolution fails there is nothing to free, so returning here skips freeaddrinfo.
  if (getaddrinfo(probe.c_str(), "80", &hints, &found) != 0 || !found) return std::string(unknown);
  std::string result(unknown);
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Connecting a UDP socket only chooses a route; no packet leaves.
    sockaddr_storage local{};
    // getsockname reads len as the buffer size and writes the address length back into it.
    socklen_t len = sizeof(local);
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[INET6_ADDRSTRLEN] = {};
      // sockaddr_storage fits either family; the address bytes sit at a different offset in each,
      // so the pointer is chosen by family.
      const void* addr = local.ss_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
      // If inet_ntop fails the result stays "unknown source".
      if (inet_ntop(local.ss_family, addr, text, sizeof(text))) result = text;
    }
    // The socket is closed and the address list freed on every path once resolution has succeeded.
    close(fd);
  }
  freeaddrinfo(found);
  return result;
}

// Sends one trigger event with one attempt and a 30-second bound. Success needs both HTTP 202 and
// a response body that parses; any other outcome is logged and returned.
Err PagerDuty::EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* /*proxy*/,
                           const log::Logger& logger) {
  auto log = detail::DeliveryLogger(logger, "notifier.pagerduty", ID, Topic);
  const Params empty;
  // A null params pointer is treated as an empty parameter set.
  const Params& p = params ? *params : empty;

  // The cluster identifier names the source; without one the outbound local address is used, or
  // "unknown source".
  std::string source = detail::Param(p, "cloudClusterId");
  if (source.empty()) source = GetOutboundIP();
  // Taken once so that the logged and the sent event carry the same timestamp.
  const std::string timestamp = Time::Now().RFC3339Local();

  // The routing key is a credential: the logged event leaves it out.
  if (log.Enabled(log::Level::Debug)) {
    // The extra serialization only happens when debug logging is on.
    log.With("event", log::RawJSON{detail::pagerDutyEvent("", status, message, p, source, timestamp, false)})
        .Debugf("Sending PagerDuty Event");
  }

  http::Request request;
  request.url = detail::PagerDutyEventsURL();
  // The prebuilt event is captured by value, so the payload callback owns its text and returns it
  // unchanged on each call.
  request.payload = [event = detail::pagerDutyEvent(RoutingKey, status, message, p, source, timestamp,
                                                    true)]() -> Result<std::string> { return event; };
  request.timeout = kEnqueueTimeout;
  request.attempts = 1;
  request.logger = log;
  // Filled with the HTTP status that http::Send reports; it stays 0 if no status is reported.
  int answered = 0;
  request.status = &answered;
  auto [content, err] = http::Send(request);

  EventResponse response;
  // A transfer that succeeds but answers, say, 400 still fails, with code 500 and the text
  // "PagerDuty answered with HTTP Status 400 instead of 202".
  if (!err && answered != 202) {
    err = std::make_shared<Error>(500, std::string(errors::Runtime.id),
                                  text::Sprintf("PagerDuty answered with HTTP Status %d instead of 202", answered));
  }
  // The body is only parsed once the status was 202.
  if (!err) err = readResponse(content.Data, response);
  if (err) {
    // On failure the response is logged as JSON null, since none was read.
    http::WithError(log, err).With("response", log::RawJSON{"null"}).Errorf("Failed to notify PagerDuty");
    return err;
  }
  log.With("response", log::RawJSON{response.JSON()}).Debugf("PagerDuty notified");
  return nullptr;
}

Err PagerDuty::Save(db::Connection* db, const std::vector<SaveOptions>& options) {
  return detail::SaveDestination(db, options, *this);
}

void PagerDuty::WriteJSON(json::Writer& w) const {
  // The stored JSON form holds ID, Topic and RoutingKey, in that order.
  detail::WriteForm(w, *this, {detail::Member::ID, detail::Member::Topic, detail::Member::RoutingKey});
}

Err PagerDuty::UnmarshalJSON(std::string_view payload) {
  return detail::ReadForm(payload, "PagerDuty", *this);
}

}  // namespace tarn::notifier
