/*
 * Implements a Connection's own operations and the helpers that the layer's other files share.
 * Every command and scan goes through the client that all copies share, and a Connection without a
 * client answers "client is closed". Open builds the client, connects once, and copies the options
 * into the new record. A context carries a shared copy of the connection under the address of a
 * private int.
 */
#include "db/connection.h"

#include <cctype>
#include <unordered_set>

#include "core/text/ascii.h"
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
  return c.Client->Command(args);
}

// Returning false from `visit` ends the scan with success, and the first SCAN error ends it with
// that error.
[[nodiscard]] Err Scan(const Connection& c, std::string_view pattern,
                       const std::function<bool(std::string_view)>& visit) {
  if (!c.Client) return RedisError("redis: client is closed");
  auto [targets, terr] = c.Client->ScanTargets();
  if (terr) return terr;
  // A cluster's masters each hold their own keys. A slot that moves while
  // the scan runs can show its keys on two masters: each is visited once.
  const bool several = targets.size() > 1;
  std::unordered_set<std::string> seen;
  for (const auto& target : targets) {
    // Each SCAN starts at cursor "0" and ends when the server hands back "0".
    std::string cursor = "0";
    do {
      const std::string_view args[] = {"SCAN", cursor, "MATCH", pattern};
      auto [reply, err] = c.Client->CommandOn(target, args);
      if (err) return err;
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 || reply->element[0]->type != REDIS_REPLY_STRING ||
          reply->element[1]->type != REDIS_REPLY_ARRAY) {
        return RedisError("redis: unexpected answer to SCAN");
      }
      // The cursor is copied into its own string so that it stays valid after this reply is gone.
      cursor.assign(reply->element[0]->str, reply->element[0]->len);
      const redisReply* keys = reply->element[1];
      for (size_t i = 0; i < keys->elements; ++i) {
        const redisReply* k = keys->element[i];
        if (k->type != REDIS_REPLY_STRING) continue;
        const std::string_view key(k->str, k->len);
        // The set keeps its own copy of each key, whereas `visit` gets a view into the reply and
        // must copy anything it keeps past the call.
        if (several && !seen.emplace(key).second) continue;
        if (!visit(key)) return nullptr;
      }
    } while (cursor != "0");
  }
  return nullptr;
}

log::Logger Scoped(const Connection& c, std::string_view scope) {
  return c.Logger.Child("db", scope);
}

// Strips every leading and trailing quote, not just one pair: "\"\"a\"" gives "a".
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Two spaces per level, a negative depth counting as 0, capped at 256 spaces: depth 3 gives 6
// spaces.
std::string_view Indent(int depth) {
  static const std::string spaces(256, ' ');
  size_t n = static_cast<size_t>(depth < 0 ? 0 : depth) * 2;
  return std::string_view(spaces).substr(0, std::min(n, spaces.size()));
}

}  // namespace internal

std::string NormalizeKey(std::string_view key) {
  return ascii::ToLower(ascii::TrimSpace(key));
}

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Commas go only between items: {"a:1", "b:2"} gives "a:1,b:2".
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

}  // namespace

Result<Connection> Open(const Options& options) {
  auto [client, err] = Client::New(options);
  if (err) return err;
  // Connect now, so that a wrong address or password shows at once.
  if (Err cerr = client->Connect()) return cerr;
  Connection c;
  // Copies every option into the Options base of the record.
  static_cast<Options&>(c) = options;
  c.Client = std::move(client);
  return c;
}

std::string Connection::String() const {
  // Cluster takes precedence over sentinels, which take precedence over the single host; the
  // default port 6379 is left out.
  if (!Cluster.empty()) return text::Sprintf("redis+cluster://%s", joined(Cluster));
  if (!Sentinels.empty()) return text::Sprintf("redis+sentinel://%s/%s", joined(Sentinels), MasterName);
  if (Port == 6379) return text::Sprintf("redis://%s", Host);
  return text::Sprintf("redis://%s:%d", Host, Port);
}

Err Connection::Ping() const {
  auto [reply, err] = internal::Command(*this, {"PING"});
  return err;
}

void Connection::Close() {
  // This closes the subscription even if other copies still hold it, and then releases this copy's
  // pointer.
  if (Subscriber) {
    Subscriber->Close();
    Subscriber.reset();
  }
  // The client is shared, so the commands of every other copy fail from now on.
  if (Client) Client->Close();
}

Context Connection::ToContext(const Context& parent) const {
  // The context owns its own copy of the record, so it does not depend on this object's lifetime,
  // though it shares the same client.
  return parent.WithValue(&kConnectionKey, std::make_shared<const Connection>(*this));
}

const Connection* Connection::FromContext(const Context& ctx) {
  // The pointer lives as long as the value held by `ctx`.
  const auto* p = ctx.ValueAs<std::shared_ptr<const Connection>>(&kConnectionKey);
  return p ? p->get() : nullptr;
}

}  // namespace tarn::db
