// Helpers shared by the sources of the db module; not part of its contract.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "db/client.h"
#include "db/connection.h"

namespace tarn::db::internal {

// Sends one command through the connection's client.
Result<Reply> Command(const Connection& c, std::span<const std::string_view> args);
inline Result<Reply> Command(const Connection& c, std::initializer_list<std::string_view> args) {
  return Command(c, std::span<const std::string_view>(args.begin(), args.size()));
}

// Walks SCAN 0 MATCH pattern ... until the cursor comes back to 0, calling
// `visit` for every key in the server's order; `visit` returns false to stop
// early. Gives the first failing SCAN's error.
[[nodiscard]] Err Scan(const Connection& c, std::string_view pattern,
                       const std::function<bool(std::string_view)>& visit);

// The connection's logger for one operation.
log::Logger Scoped(const Connection& c, std::string_view scope);

// Every leading and trailing double quote removed.
std::string_view TrimQuotes(std::string_view s);
// Two spaces per depth.
std::string_view Indent(int depth);

}  // namespace tarn::db::internal
