// Logging a failure beside a message: the failure goes into the record's
// "err" field in its JSON form, the message stays as written.
#pragma once

#include <string>

#include "core/errors/errors.h"
#include "core/json/writer.h"
#include "core/log/logger.h"

namespace tarn::storage::detail {

inline log::Logger withError(const log::Logger& logger, const Err& err) {
  if (!err) return logger;
  std::string out;
  json::Writer w(out);
  err->WriteJSON(w);
  return logger.With("err", log::RawJSON{std::move(out)});
}

}  // namespace tarn::storage::detail
