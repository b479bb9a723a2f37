// A logger carried by a call context. Operations log through the logger of
// their caller's context when it has one, so a service can route the records
// of one request together; otherwise they use their own.
//
// Thread-safety: as Context and Logger.
#pragma once

#include "core/log/logger.h"
#include "core/sync/context.h"

namespace tarn {

// A child of `parent` that carries `logger`.
Context WithLogger(const Context& parent, log::Logger logger);
// The logger carried by `ctx`, or null when it carries none.
const log::Logger* LoggerFrom(const Context& ctx);
// The logger carried by `ctx`, else `fallback`.
log::Logger LoggerOr(const Context& ctx, const log::Logger& fallback);

}  // namespace tarn
