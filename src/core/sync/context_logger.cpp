#include "core/sync/context_logger.h"

namespace tarn {

namespace {
// Its address is the key of the logger among a context's values.
const char kLoggerKey = 0;
}  // namespace

Context WithLogger(const Context& parent, log::Logger logger) {
  return parent.WithValue(&kLoggerKey, std::move(logger));
}

const log::Logger* LoggerFrom(const Context& ctx) {
  const auto* l = ctx.ValueAs<log::Logger>(&kLoggerKey);
  return l && *l ? l : nullptr;
}

log::Logger LoggerOr(const Context& ctx, const log::Logger& fallback) {
  if (const auto* l = LoggerFrom(ctx)) return *l;
  return fallback;
}

}  // namespace tarn
