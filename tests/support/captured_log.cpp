#include "support/captured_log.h"

#include <nlohmann/json.hpp>

#include "core/log/stream.h"

namespace tarn::testing {

struct CapturedLog::Sink : log::Stream {
  log::Level level;
  mutable std::mutex mu;
  std::vector<std::string> lines;

  explicit Sink(log::Level l) : level(l) {}
  bool Accepts(log::Level l, std::string_view, std::string_view) override { return l >= level; }
  Err Write(const log::Record& record) override {
    std::string line;
    log::AppendRecord(line, record, log::Converter::Bunyan, false);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(line));
    return nullptr;
  }
  std::string String() const override { return "Stream to memory"; }
};

CapturedLog::CapturedLog(log::Level level) : sink_(std::make_shared<Sink>(level)) {}

log::Logger CapturedLog::Logger(const std::string& name) const {
  return log::Logger::Create(name, sink_);
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

std::string CapturedLog::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

std::vector<std::string> CapturedLog::Matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string() &&
        j["msg"].get<std::string>().find(fragment) != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

}  // namespace tarn::testing
