// A logger whose records are kept in memory, for tests that check what was
// (or was not) logged. Each record is kept in two forms: its JSON line, as a
// stream writes it, and a plain "scope|msg|err" line whose text is not
// escaped, for searching for exact message texts.
//
// Thread-safety: records may be written from any thread and read at any time.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log/logger.h"

namespace tarn::testing {

class CapturedLog {
 public:
  // Keeps every record at `level` or above, whatever its topic and scope.
  explicit CapturedLog(log::Level level = log::Level::Trace);

  // A root logger named `name` writing into this capture; every logger
  // made here writes into the same records.
  log::Logger Logger(const std::string& name = "test") const;

  // One JSON line per record, in order.
  std::vector<std::string> Lines() const;
  // All lines joined.
  std::string Text() const;
  // The lines whose "msg" contains `fragment`.
  std::vector<std::string> Matching(const std::string& fragment) const;
  // Every record parsed, in order.
  std::vector<nlohmann::json> Records() const;
  // The parsed records whose "msg" is `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const;
  // One "scope|msg" line per record, "|err" added when the record carries
  // an error, all joined.
  std::string Plain() const;
  // Forgets every record kept so far.
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarn::testing
