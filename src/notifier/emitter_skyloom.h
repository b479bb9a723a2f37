// The `Skyloom` destination: a Skyloom endpoint that receives a Markdown message and a metadata line.
//
// JSON form, members in order: type, id, topic, URL.
#pragma once

#include <optional>
#include <string>

#include "notifier/emitter.h"

namespace tarn::notifier {

struct Skyloom final : public Emitter {
  static constexpr std::string_view kType = "skyloom";

  std::string ID;
  // Empty stands for "default".
  std::string Topic;
  // The webhook or endpoint address; absent is written as null.
  std::optional<Url> URL;

  [[nodiscard]] Err EmitMessage(std::string_view status, std::string_view message, Params* params, const Url* proxy,
                                const log::Logger& logger) override;
  std::string GetID() const override { return ID; }
  std::string GetTopic() const override { return Topic; }
  std::string GetType() const override { return std::string(kType); }
  using Emitter::Save;
  [[nodiscard]] Err Save(db::Connection* db, const std::vector<SaveOptions>& options) override;
  void WriteJSON(json::Writer& w) const override;
  [[nodiscard]] Err UnmarshalJSON(std::string_view payload) override;
  SecretMembers Secrets() override { return {.urls = {&URL}, .unknown = {&Extra}}; }
};

}  // namespace tarn::notifier
