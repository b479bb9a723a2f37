// The request-handler interface of an HTTP server, without the server: a
// request with its call context, a writer for the answer and the handler
// type. Libraries wrap handlers (to put values into the request context, for
// instance) without depending on a particular server; an adapter for the
// server in use translates its requests into these.
//
// Thread-safety: a request and its writer belong to the thread serving it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/sync/context.h"

namespace tarn::http {

// One request as the server hands it to a handler.
struct ServerRequest {
  std::string method;
  // Path and query as sent ("/api/v1/x?y=1").
  std::string target;
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
  // The request's context; absent when the server gives none.
  std::optional<Context> ctx;

  // The request's context, or a fresh background context when it has none.
  Context context() const { return ctx ? *ctx : Context::Background(); }
  // A copy of the request bound to `c`.
  ServerRequest WithContext(Context c) const {
    ServerRequest r = *this;
    r.ctx = std::move(c);
    return r;
  }
};

// Where a handler writes its answer: headers, then the status, then the body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (sending status 200 first when none was sent).
  [[nodiscard]] virtual Err Write(std::string_view data) = 0;
};

// A request handler.
using Handler = std::function<void(ResponseWriter&, const ServerRequest&)>;

}  // namespace tarn::http
