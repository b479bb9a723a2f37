#include "db/connection.h"

#include <cctype>

#include "core/text/format.h"
#include "db/client.h"
#include "db/internal.h"
#include "db/subscription.h"

namespace tarn::db {

namespace {
// Its address keys the connection among a context's values.
const int kConnectionKey = 0;
}  // namespace

namespace internal {

Result<Reply> Command(const Connection& c, std::span<const std::string_view> args) {
  if (!c.Client) return RedisError("redis: client is closed");
  return c.Client->Command(args, &c.context());
}

Err Scan(const Connection& c, std::string_view pattern, const std::function<bool(std::string_view)>& visit) {
  std::string cursor = "0";
  do {
    auto [reply, err] = Command(c, {"SCAN", cursor, "MATCH", pattern});
    if (err) return err;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      return RedisError("redis: unexpected answer to SCAN");
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; ++i) {
      const redisReply* k = keys->element[i];
      if (k->type != REDIS_REPLY_STRING) continue;
      if (!visit(std::string_view(k->str, k->len))) return nullptr;
    }
  } while (cursor != "0");
  return nullptr;
}

log::Logger Scoped(const Connection& c, std::string_view scope) {
  return c.Logger.Child("db", scope);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string_view Indent(int depth) {
  static const std::string spaces(256, ' ');
  size_t n = static_cast<size_t>(depth < 0 ? 0 : depth) * 2;
  return std::string_view(spaces).substr(0, std::min(n, spaces.size()));
}

}  // namespace internal

std::string NormalizeKey(std::string_view key) {
  return internal::Lower(internal::TrimSpace(key));
}

Result<Connection> Open(const Options& options) {
  ClientOptions co;
  co.host = options.Host;
  co.port = options.Port;
  co.password = options.Password;
  co.dbid = options.DBID;
  co.maxRetries = options.MaxRetries;
  co.dialTimeout = options.DialTimeout;
  co.readTimeout = options.ReadTimeout;
  co.writeTimeout = options.WriteTimeout;
  auto client = std::make_shared<db::Client>(std::move(co));
  // Connect now, so that a wrong address or password shows at once.
  if (auto [reply, err] = client->Command({"PING"}, &options.ctx); err) return err;
  Connection c;
  c.Client = std::move(client);
  c.Host = options.Host;
  c.Port = options.Port;
  c.Password = options.Password;
  c.DBID = options.DBID;
  c.MaxRetries = options.MaxRetries;
  c.DialTimeout = options.DialTimeout;
  c.ReadTimeout = options.ReadTimeout;
  c.WriteTimeout = options.WriteTimeout;
  c.Logger = options.Logger;
  c.ctx_ = options.ctx;
  return c;
}

std::string Connection::String() const {
  if (Port == 6379) return text::Sprintf("redis://%s", Host);
  return text::Sprintf("redis://%s:%d", Host, Port);
}

Err Connection::Ping() const {
  auto [reply, err] = internal::Command(*this, {"PING"});
  return err;
}

void Connection::Close() {
  if (Subscriber) {
    Subscriber->Close();
    Subscriber.reset();
  }
  if (Client) Client->Close();
}

Context Connection::ToContext(const Context& parent) const {
  return parent.WithValue(&kConnectionKey, std::make_shared<const Connection>(*this));
}

const Connection* Connection::FromContext(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<const Connection>>(&kConnectionKey);
  return p ? p->get() : nullptr;
}

std::function<http::Handler(http::Handler)> Connection::HttpHandler() const {
  auto self = std::make_shared<const Connection>(*this);
  return [self](http::Handler next) -> http::Handler {
    return [self, next = std::move(next)](http::ResponseWriter& w, const http::ServerRequest& r) {
      Context ctx = r.context().WithValue(&kConnectionKey, self);
      if (next) next(w, r.WithContext(std::move(ctx)));
    };
  };
}

}  // namespace tarn::db
