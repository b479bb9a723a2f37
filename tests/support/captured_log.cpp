/*
 * Captures log output in memory for tests. Each logger from CapturedLog::Logger writes into one
 * shared Sink. The Sink formats each accepted record with log::AppendRecord's Bunyan converter and
 * also builds a plain scope|msg|err line, storing both under one mutex. Lines copies the JSON
 * lines under that lock, and Text, Matching, Records and WithMessage parse or join that copy
 * without holding the lock. Plain and Clear lock and use the sink's vectors directly.
 */
#include "support/captured_log.h"

#include "core/log/stream.h"

namespace tarn::testing {

struct CapturedLog::Sink : log::Stream {
  log::Level level;
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> plain;

  explicit Sink(log::Level l) : level(l) {}
  // Filters by level only and ignores topic and scope, so a Trace capture takes every record that
  // reaches it.
  bool Accepts(log::Level l, std::string_view, std::string_view) override { return l >= level; }
  Err Write(const log::Record& record) override {
    std::string line;
    // The formatted line may end in newlines; they are stripped so each entry is one line and Text
    // adds exactly one "\n" per record.
    log::AppendRecord(line, record, log::Converter::Bunyan, false);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::string text = std::string(record.scope) + "|" + std::string(record.msg);
    if (!record.err.empty()) text += "|" + std::string(record.err);
    // The lock is taken only after both texts are built. Both vectors grow in the same critical
    // section, so a record has the same index in lines and plain.
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(line));
    plain.push_back(std::move(text));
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
  // Lines() returns a copy taken under the lock, so the joining runs without holding it.
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

std::vector<std::string> CapturedLog::Matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which fails
    // is_object and is skipped.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string() &&
        j["msg"].get<std::string>().find(fragment) != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

std::vector<nlohmann::json> CapturedLog::Records() const {
  std::vector<nlohmann::json> out;
  // A line that is not JSON stays in the list (as a discarded value), so
  // that checks of every record see it.
  for (const auto& l : Lines()) out.push_back(nlohmann::json::parse(l, nullptr, false));
  return out;
}

std::vector<nlohmann::json> CapturedLog::WithMessage(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records()) {
    // Non-object records, including discarded parses, are filtered out before value() is called. A
    // record without "msg" compares as "".
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

std::string CapturedLog::Plain() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  std::string out;
  for (const auto& l : sink_->plain) out += l + "\n";
  return out;
}

void CapturedLog::Clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  // Both vectors are cleared together so their indexes stay aligned for later records.
  sink_->lines.clear();
  sink_->plain.clear();
}

}  // namespace tarn::testing
