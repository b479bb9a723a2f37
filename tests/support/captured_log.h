// A logger whose records are kept in memory, for tests that check what was
// (or was not) logged.
//
// Thread-safety: records may be written from any thread and read at any time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"

namespace tarn::testing {

class CapturedLog {
 public:
  // Keeps every record at `level` or above, whatever its topic and scope.
  explicit CapturedLog(log::Level level = log::Level::Trace);

  // A root logger named `name` writing into this capture.
  log::Logger Logger(const std::string& name = "test") const;
  // One JSON line per record, in order.
  std::vector<std::string> Lines() const;
  // All lines joined.
  std::string Text() const;
  // The lines whose "msg" contains `fragment`.
  std::vector<std::string> Matching(const std::string& fragment) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarn::testing
