// How the destination records are stored by the structured write: `ID` keys
// the hash, `Topic` is indexed, the URL is kept as its text (nil when
// absent). Webhook URLs and routing keys carry credentials, so they stay out
// of the layer's trace records. Hashes live under "config:notifier:destinations:<type>s:<id>".
#pragma once

#include <tuple>
#include <vector>

#include "core/errors/errors.h"
#include "db/connection.h"
#include "db/describe.h"
#include "notifier/emitter_discord.h"
#include "notifier/emitter_internal.h"
#include "notifier/emitter_pagerduty.h"
#include "notifier/emitter_skyloom.h"
#include "notifier/emitter_slack.h"

namespace tarn::db {

template <>
struct Describe<notifier::Discord> {
  static constexpr std::string_view name = "Discord";
  static constexpr auto fields = std::make_tuple(field("ID", &notifier::Discord::ID, "key", "id"),
                                                 field("Topic", &notifier::Discord::Topic, "index", "topic"),
                                                 field("URL", &notifier::Discord::URL, "redacted", "-"));
};

template <>
struct Describe<notifier::Skyloom> {
  static constexpr std::string_view name = "Skyloom";
  static constexpr auto fields = std::make_tuple(field("ID", &notifier::Skyloom::ID, "key", "id"),
                                                 field("Topic", &notifier::Skyloom::Topic, "index", "topic"),
                                                 field("URL", &notifier::Skyloom::URL, "redacted", "-"));
};

template <>
struct Describe<notifier::PagerDuty> {
  static constexpr std::string_view name = "PagerDuty";
  static constexpr auto fields = std::make_tuple(
      field("ID", &notifier::PagerDuty::ID, "key", "id"), field("Topic", &notifier::PagerDuty::Topic, "index", "topic"),
      field("RoutingKey", &notifier::PagerDuty::RoutingKey, "redacted", "routingKey"));
};

template <>
struct Describe<notifier::Slack> {
  static constexpr std::string_view name = "Slack";
  static constexpr auto fields = std::make_tuple(
      field("ID", &notifier::Slack::ID, "key", "id"), field("Topic", &notifier::Slack::Topic, "index", "topic"),
      field("URL", &notifier::Slack::URL, "redacted", "-"), field("Channel", &notifier::Slack::Channel, "", "channel"));
};

}  // namespace tarn::db

namespace tarn::notifier::detail {

// `Save` of every destination: completes the identity, then writes the
// record under kDestinationsPrefix.
template <class Destination>
[[nodiscard]] Err SaveDestination(db::Connection* db, const std::vector<SaveOptions>& options,
                                  Destination& destination) {
  if (!db) return errors::ArgumentMissing.With("db");
  CompleteIdentity(destination.ID, destination.Topic, options);
  return db->SetStructuredValue(kDestinationsPrefix, destination);
}

}  // namespace tarn::notifier::detail
