// The `PagerDuty` destination: a PagerDuty service reached through its Events API v2 routing key.
//
// JSON form, members in order: type, id, topic, routingKey.
#pragma once

#include <optional>
#include <string>

#include "notifier/emitter.h"

namespace tarn::notifier {

struct PagerDuty final : public Emitter {
  static constexpr std::string_view kType = "pagerduty";

  std::string ID;
  // Empty stands for "default".
  std::string Topic;
  // The integration routing key, "routingKey" in JSON.
  std::string RoutingKey;

  [[nodiscard]] Err EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* proxy,
                                const log::Logger& logger) override;
  std::string GetID() const override { return ID; }
  std::string GetTopic() const override { return Topic; }
  std::string GetType() const override { return std::string(kType); }
  using Emitter::Save;
  [[nodiscard]] Err Save(db::Connection* db, const std::vector<SaveOptions>& options) override;
  void WriteJSON(json::Writer& w) const override;
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload) override;
  SecretMembers Secrets() override { return {.texts = {&RoutingKey}, .unknown = {&Extra}}; }

  // The local address of the route towards OUTBOUND_PROBE_ADDRESS, or
  // "unknown source"; no packet is sent.
  static std::string GetOutboundIP();
};

}  // namespace tarn::notifier
